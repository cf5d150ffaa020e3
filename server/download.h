#pragma once

#include "protocol/requests.h"
#include "server/handler.h"

namespace fsrv::server {

// 'r': sends one file of the served tree.
outcome handle_read(request_state& state, const protocol::parsed_file_request& request);

}  // namespace fsrv::server
