#pragma once

#include <optional>
#include <string>

#include "client/command_result.h"
#include "client/file_prompt.h"
#include "client/session.h"

namespace fsrv::client {

// Asks for names and uploads each local file until 'q' or a refusal (nullopt: back to
// the menu), the end of input, a lost connection or a failed upload.
std::optional<session_ending> send_file(client_context& context);

// Uploads the one local file name as typed at the prompt ("q": back to the menu).
step_result upload_file(client_context& context, const std::string& name);

// Uploads the local file local under the name name (one that fits a request). The server
// stores it once the whole file has come. In a plain session no answer says so: until a
// later reply has come, the context names it as unconfirmed. In a session that can
// resume, resume asks the server to continue a cut upload of the name that it kept
// (verified whole); in one that can verify, verify (or the context's) sends the file's
// SHA-256 digest after it.
command_result upload(client_context& context, const std::string& local, const std::string& name,
                      bool resume = false);

}  // namespace fsrv::client
