#pragma once

#include <cstdint>

#include "protocol/connection.h"
#include "protocol/stream.h"

namespace fsrv::client {

// How an upload's content leaves once its request is accepted. The program links the
// real sends (client/upload_content.cc, its own library); a test links stand-ins in their
// place, the one way to have a local read fail midway on any file system, so that no
// production type carries a hook for it.

// The file from its start, no end marker before checked, then up to the end of the file,
// checked for the marker as it goes (for a dialect whose content the end marker ends).
protocol::send_result send_marked_content(protocol::connection& conn, int fd, std::uint64_t checked,
                                          const protocol::send_progress& progress);

// The content as it is, to the length announced, stopping where the file falls short
// (for a dialect that says the content's length first).
protocol::send_result send_sized_content(protocol::connection& conn, int fd, std::uint64_t length,
                                         const protocol::send_progress& progress);

}  // namespace fsrv::client
