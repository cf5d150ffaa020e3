#pragma once

#include <string_view>

#include "server/session.h"

// 'u': records the user name.
void handle_user(request_state& state, std::string_view request);
// 'p': records the password and checks the pair against the password file.
void handle_password(request_state& state, std::string_view request);
