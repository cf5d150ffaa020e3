#pragma once

#include <netinet/in.h>

#include <string>

#include "base/unique_fd.h"

namespace fsrv::server {

// Creates the listening socket on every local address, with its start-up trace. An
// invalid descriptor when it could not be made (the trace and the error output say why).
base::unique_fd open_listener(const std::string& port_text, int backlog);

struct accepted_client {
  base::unique_fd fd;  // invalid when no client was taken
  in_addr address{};
  bool listener_broken = false;
};

// Accepts the next client, riding out errors of single connections, traces it and tunes
// its socket (stall_timeout: seconds a send or receive may wait without a byte moving, 0
// for ever). No client when a shortage of descriptors or memory made it pause, or, on a
// non-blocking listener, when none is waiting. listener_broken when the listening socket itself is unusable
// ("Accept Failed....\n" has then been printed).
accepted_client accept_client(int listener, unsigned stall_timeout);

}  // namespace fsrv::server
