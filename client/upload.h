#pragma once

#include <optional>
#include <string>

#include "client/command_result.h"
#include "client/session.h"

namespace fsrv::client {

// Asks for names and uploads each local file until 'q' or a refusal (nullopt: back to
// the menu), the end of input, a lost connection or a failed upload.
std::optional<session_end> send_file(client_context& context);

// Uploads the local file local under the name name (one that fits a request). The server
// stores it once the whole file has come; while no later reply has come, the context
// names it as unconfirmed.
command_result upload(client_context& context, const std::string& local, const std::string& name);

}  // namespace fsrv::client
