#pragma once

#include <string_view>

#include "server/session.h"

namespace fsrv::server {

// 'w': a special user stores one file in the served tree.
void handle_write(request_state& state, std::string_view request);

// Sends "<SUC>" and receives the client's stream into name, beneath the served directory;
// the file is replaced only by a stream that arrived whole, up to its end marker. -1 when
// the upload is refused before "<SUC>"; 0 once the stream has been taken, whatever became
// of it (the trace tells; the client awaits no reply). A lost connection marks the
// connection to be dropped.
int write_file(request_state& state, const char* name);

}  // namespace fsrv::server
