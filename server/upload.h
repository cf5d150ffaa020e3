#pragma once

#include "protocol/requests.h"
#include "server/session.h"

namespace fsrv::server {

// 'w': a special user stores one file in the served tree.
outcome handle_write(request_state& state, const protocol::parsed_file_request& request);

// Sends "<SUC>" and receives the client's stream into name, beneath the served directory;
// the file is replaced only by a stream that arrived whole, up to its end marker. Refused
// before "<SUC>"; served once the stream has been taken, whatever became of it (the trace
// tells; the client awaits no reply); ended when the connection was lost mid-stream.
outcome write_file(request_state& state, const char* name);

}  // namespace fsrv::server
