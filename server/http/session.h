#pragma once

#include <chrono>
#include <string_view>

#include "protocol/connection.h"
#include "server/handler.h"
#include "server/http/credentials.h"
#include "server/http/exchange.h"
#include "server/password_checker.h"

namespace fsrv::server::http {

// Serves one HTTP client on conn (TLS already spoken where it is) until it closes, a limit
// ends it or a request cannot leave the connection in step: requests one after another on
// the same connection (keep-alive). The first whole head must come within LOGIN_TIMEOUT of
// accepted_at, every later one within IDLE_TIMEOUT of the answer before (and, until a
// request has carried a valid login, within LOGIN_TIMEOUT of the accept as well); a body
// in which no byte moves for STALL_TIMEOUT ends the session (the socket's own time limit).
// One trace line per request. The connection stays its owner's, who closes it.
void serve_http_connection(protocol::connection& conn, const server_context& server,
                           const cookie_key& key, std::string_view peer,
                           std::chrono::steady_clock::time_point accepted_at,
                           const session_hooks& hooks, password_checker& checker);

}  // namespace fsrv::server::http
