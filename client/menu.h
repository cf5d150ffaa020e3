#pragma once

#include "client/session.h"

namespace fsrv::client {

// Shows the menu and runs the chosen entries until the user quits; then sends the quit
// request and ends the client with status 0.
[[noreturn]] void run_menu(client_context& context);

}  // namespace fsrv::client
