#pragma once

#include <cstdint>

#include "protocol/connection.h"
#include "protocol/stream.h"

namespace fsrv::test {

// Sends an upload's content once its request is accepted: the file, the count checked
// (plain) or the length to send (extended), progress.
using send_content_function = protocol::send_result (*)(protocol::connection&, int fd,
                                                        std::uint64_t checked,
                                                        const protocol::send_progress&);

// The client core linked into a test sends every upload's content through these (the
// real sends until told otherwise): a test's stand-in makes a local read fail midway on
// any file system. Set in the process that runs the core, before it does.
void send_marked_uploads_with(send_content_function send);
void send_sized_uploads_with(send_content_function send);

}  // namespace fsrv::test
