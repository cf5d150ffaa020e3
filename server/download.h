#pragma once

#include <string_view>

#include "server/session.h"

namespace fsrv::server {

// 'r': sends one file of the served tree.
void handle_read(request_state& state, std::string_view request);

// Sends "<SUC>", the content of the regular file name (beneath the served directory) and
// the end marker. -1 when the file is refused or cannot be opened (nothing has been
// sent), or when reading or sending it failed after "<SUC>" (the connection is then
// marked to be dropped, since the client cannot tell content from a reply).
int read_file(request_state& state, const char* name);

}  // namespace fsrv::server
