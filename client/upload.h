#pragma once

#include <cstdint>
#include <optional>

#include "client/session.h"
#include "protocol/stream.h"

namespace fsrv::client {

// Asks for names and uploads each local file until 'q' or a refusal (nullopt: back to
// the menu), the end of input, a lost connection or a failed upload.
std::optional<session_end> send_file(client_context& context);

// Sends an upload's content: protocol::send_checked_file_content. A test seam, the one
// way to have a local read fail midway on any file system; the program never changes it.
using send_content_function = protocol::send_result (*)(protocol::connection&, int,
                                                        std::uint64_t checked,
                                                        const protocol::send_progress&);
extern send_content_function send_upload_content;

}  // namespace fsrv::client
