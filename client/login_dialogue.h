#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/session.h"

namespace fsrv::client {

// Asks for a user name and a password, up to three tries. nullopt once the server has
// accepted both; otherwise how the session ended: three refused tries, a busy server, the
// end of input or a lost connection.
std::optional<session_ending> login_dialogue(client_context& context);

// malformed: an answer the session's dialect does not have; busy: the
// server turned the client away for now (too many logging in, or its address penalised).
enum class login_result { logged_in, refused, busy, lost, malformed };
struct login_outcome {
  login_result result = login_result::lost;
  std::string malformed = {};  // what was wrong with a malformed answer
};

// One try with a user name and a password given beforehand, as a run of commands logs
// in: the same requests, and the same texts for the menu's trace.
login_outcome log_in(client_context& context, std::string_view user, std::string_view password);

}  // namespace fsrv::client
