#pragma once

#include <chrono>
#include <optional>

#include "base/net.h"
#include "base/unique_fd.h"
#include "server/config.h"

namespace fsrv::server {

// Creates the listening socket on the configured port and address (every local IPv4
// address unless BIND_ADDRESS names another), with its start-up trace. An invalid
// descriptor when it could not be made (the trace and the error output say why).
base::unique_fd open_listener(const server_config& config, int backlog);

// The listening socket of the HTTP front end on HTTP_PORT, with its start-up trace and
// the word on the error output of what it serves (HTTPS, or plain HTTP with HTTP_PLAIN);
// an invalid descriptor when it serves nothing (no HTTP_PORT, or neither TLS nor
// HTTP_PLAIN, which is said too) and, failed set, when it could not be made.
base::unique_fd open_http_listener(const server_config& config, int backlog, bool& failed);

struct accepted_client {
  base::unique_fd fd;  // invalid when no client was taken
  // The client's, as the limits, the penalties and the trace count it: the peer's, or
  // the one its balancer's header names.
  base::socket_address address{};
  bool listener_broken = false;
  bool http = false;  // came to the HTTP front end's port
  // The balancer of PROXY_FROM the client came through (server/client_origin.h).
  std::optional<base::socket_address> through{};
  // When it was taken: LOGIN_TIMEOUT counts from here, a balancer's header included.
  std::chrono::steady_clock::time_point accepted_at{};
};

// Accepts the next client, riding out errors of single connections, and tunes
// its socket (stall_timeout: seconds a send or receive may wait without a byte moving, 0
// for ever). No client when a shortage of descriptors or memory made it pause, or, on a
// non-blocking listener, when none is waiting. listener_broken when the listening socket itself is unusable
// ("Accept Failed....\n" has then been printed).
accepted_client accept_client(int listener, unsigned stall_timeout);

// The trace of a client taken: "Accept - accepting a new connection....", then who it is
// (and the balancer it came through).
void trace_connected(const accepted_client& client);

}  // namespace fsrv::server
