#pragma once

#include "protocol/connection.h"
#include "server/handler.h"

namespace fsrv::server {

// 'l': sends the listing of the served directory, as the session's dialect lists it;
// well_formed tells the request was "l<EOC>".
outcome handle_list(request_state& state, bool well_formed);

// Sends the names of the entries of directory dir_fd, as the directory yields them, in
// pieces of at most 48 bytes (a longer name alone), then the end marker. A directory
// that cannot be opened gives the marker alone, so the client stays in step.
void list_dir(protocol::connection& conn, int dir_fd);

}  // namespace fsrv::server
