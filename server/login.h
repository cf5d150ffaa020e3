#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/handler.h"
#include "server/password_file.h"

namespace fsrv::server {

// 'u': records the user name; nullopt keeps the one given before. A 'u' whose filler
// offers a dialect (protocol::offered_token) is answered with the offer's own token when
// the server speaks it (EXTENSIONS), and the session speaks that dialect from then on.
outcome handle_user(request_state& state, std::optional<std::string_view> name,
                    std::string_view offered);
// 'p': records the password (nullopt keeps it) and has the session's password checker
// (state.checker; without one, a check of the password file in this process) check the
// pair.
outcome handle_password(request_state& state, std::optional<std::string_view> password);

// Waits whole seconds (the delay after a failed password check, in the session's own
// process); a signal that interrupts the wait and returns does not shorten it.
void wait_seconds(unsigned seconds);

}  // namespace fsrv::server
