#pragma once

#include <optional>

#include "client/session.h"

namespace fsrv::client {

// Asks for a user name and a password, up to three tries. nullopt once the server has
// accepted both; otherwise how the session ended: three refused tries, the end of input
// or a lost connection.
std::optional<session_end> login_dialogue(client_context& context);

}  // namespace fsrv::client
