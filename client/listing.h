#pragma once

#include <optional>

#include "client/session.h"

namespace fsrv::client {

// Shows the server's directory listing, then waits for Enter. nullopt when the menu goes
// on; the end of input or a lost connection ends the session.
std::optional<session_end> show_listing(client_context& context);

}  // namespace fsrv::client
