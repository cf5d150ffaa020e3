#pragma once

#include <optional>

#include "client/session.h"

namespace fsrv::client {

// Asks for names and downloads each file until 'q' or a refusal (nullopt: back to the
// menu), the end of input or a lost connection.
std::optional<session_end> receive_file(client_context& context);

}  // namespace fsrv::client
