#pragma once

#include "client/session.h"

namespace fsrv::client {

// Shows the server's directory listing, then waits for Enter.
void show_listing(client_context& context);

}  // namespace fsrv::client
