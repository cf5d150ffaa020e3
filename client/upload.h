#pragma once

#include <optional>

#include "client/session.h"

namespace fsrv::client {

// Asks for names and uploads each local file until 'q' or a refusal (nullopt: back to
// the menu), the end of input, a lost connection or a failed upload.
std::optional<session_end> send_file(client_context& context);

}  // namespace fsrv::client
