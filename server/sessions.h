#pragma once

#include "server/http/credentials.h"
#include "server/login_checker.h"
#include "server/session.h"

namespace fsrv::server {

// Serves clients of the listening socket for ever. With MAX_CLIENTS 1 they are served one
// after another in this process, the others waiting in the listen queue; with more, each
// session runs in a process of its own, up to MAX_CLIENTS at once (and MAX_PER_ADDRESS
// from one address), while this process only accepts, starts and reaps sessions.
// Returns 255 when the listening socket breaks. SIGTERM, SIGINT and SIGHUP stop the
// server and every session, each removing the temporary file of its upload first; at
// start, temporary files that no running server writes are removed. Every session checks
// its passwords through a channel of its own to checker.
// The HTTP front end's listening socket (-1: none) and the key of its session cookies:
// its clients share the same places, limits and penalties.
struct http_front {
  int listener = -1;
  const http::cookie_key* key = nullptr;
};

int serve_clients(const base::unique_fd& listener, const server_context& server,
                  login_checker& checker, const http_front& http = {});

// The listen queue: short when clients are served one at a time, as deep as the system
// allows when sessions run at once, so that a burst of clients waits instead of being
// reset.
int listen_backlog(const server_config& config);

}  // namespace fsrv::server
