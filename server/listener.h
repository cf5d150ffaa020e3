#pragma once

#include <string>

#include "base/unique_fd.h"

namespace fsrv::server {

// Creates the listening socket on every local address, with its start-up trace. An
// invalid descriptor when it could not be made (the trace and the error output say why).
base::unique_fd open_listener(const std::string& port_text);

// Accepts the next client, riding out errors of single connections and passing
// shortages, and tunes its socket. An invalid descriptor when the listening socket itself
// is broken ("Accept Failed....\n" has then been printed).
base::unique_fd accept_client(int listener);

}  // namespace fsrv::server
