#pragma once

#include <string_view>

#include "server/session.h"

// 'l': sends the names in the served directory.
void handle_list(request_state& state, std::string_view request);
