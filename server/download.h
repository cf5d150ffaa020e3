#pragma once

#include "protocol/requests.h"
#include "server/session.h"

namespace fsrv::server {

// 'r': sends one file of the served tree.
outcome handle_read(request_state& state, const protocol::parsed_file_request& request);

// Sends "<SUC>", the content of the regular file name (beneath the served directory) and
// the end marker. Refused when the file is refused or cannot be opened (nothing has been
// sent); dropped when reading or sending it failed after "<SUC>", since the client cannot
// tell content from a reply.
outcome read_file(request_state& state, const char* name);

}  // namespace fsrv::server
