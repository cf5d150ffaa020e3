#pragma once

#include <string>
#include <string_view>

#include "server/session.h"

namespace fsrv::server {

// 'u': records the user name.
void handle_user(request_state& state, std::string_view request);
// 'p': records the password and checks the pair against the password file.
void handle_password(request_state& state, std::string_view request);

// Looks the pair up in the password file, read afresh from its start, with the check's
// trace. Returns the access right of the first matching line that carries one, or 0 when
// there is none, the right is NUL, or the file cannot be read.
char verify_user(const char* user_name, const char* password, const std::string& password_file);

}  // namespace fsrv::server
