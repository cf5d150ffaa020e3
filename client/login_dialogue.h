#pragma once

#include "client/session.h"

namespace fsrv::client {

// Asks for a user name and a password, up to three tries. true once the server has
// accepted both. Ends the client itself at end of input or when the connection is lost.
bool login_dialogue(client_context& context);

}  // namespace fsrv::client
