#pragma once

#include "protocol/requests.h"
#include "server/handler.h"

namespace fsrv::server {

// 'w': a special user stores one file in the served tree.
outcome handle_write(request_state& state, const protocol::parsed_file_request& request);

}  // namespace fsrv::server
