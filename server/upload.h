#pragma once

#include <string_view>

#include "server/session.h"

// 'w': a special user stores one file in the served tree.
void handle_write(request_state& state, std::string_view request);
