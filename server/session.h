#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "protocol/connection.h"
#include "server/handler.h"

namespace fsrv::server {

// Serves one request (its letter at byte 0) as the command table says: who may send it,
// then its handler. nullopt for a letter that names no command, which gets no answer.
std::optional<outcome> serve_request(request_state& state, std::string_view request);

// Serves one client until it quits or the connection fails. The connection stays its
// owner's, who closes it after: the owner may have to say first that the session has
// ended (the server's accept loop counts live sessions), so serve_connection never closes
// it itself. Everything else the session knows of its client lives here and goes with
// it. peer is the client's address as the trace names it; the login limit counts from
// accepted_at, the accept of the connection; on_login is called when the client has
// logged in, before it hears so, and on_failed_check after each failed password check,
// before the client hears of it too; checker checks its passwords (none: the session reads
// the password file itself).
void serve_connection(protocol::connection& conn, const server_context& server,
                      std::string_view peer = "unknown",
                      std::chrono::steady_clock::time_point accepted_at =
                          std::chrono::steady_clock::now(),
                      const std::function<void()>& on_login = {},
                      const std::function<void()>& on_failed_check = {},
                      password_checker* checker = nullptr);

}  // namespace fsrv::server
