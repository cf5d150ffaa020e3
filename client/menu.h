#pragma once

#include "client/session.h"

namespace fsrv::client {

// Shows the menu and runs the chosen entries until the session ends: the user quits,
// the input ends or the connection is lost.
session_ending run_menu(client_context& context);

}  // namespace fsrv::client
