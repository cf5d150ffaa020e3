#pragma once

#include "protocol/connection.h"
#include "server/handler.h"

namespace fsrv::server {

// 'l': sends the names in the served directory; well_formed tells the request was
// "l<EOC>".
outcome handle_list(request_state& state, bool well_formed);

// Sends the names of the entries of directory dir_fd, as the directory yields them, in
// pieces of at most 48 bytes (a longer name alone), then the end marker. A directory
// that cannot be opened gives the marker alone, so the client stays in step.
void list_dir(protocol::connection& conn, int dir_fd);

// The same entries in an extended session: "<SUC>", the length and every entry with its
// type, size and modification time (fstatat, a link itself), in one send, but for the
// files the server never serves (check_servable: its configuration, its password file,
// a link to one). Refused (internal) when the directory cannot be read, or the listing
// would be larger than a client takes (protocol::max_listing_size): then nothing has
// been sent.
outcome list_dir_extended(protocol::connection& conn, const server_context& server, int dir_fd);

}  // namespace fsrv::server
