#pragma once

#include <string_view>

#include "server/session.h"

// 'r': sends one file of the served tree.
void handle_read(request_state& state, std::string_view request);
