/*
 * Passes an upload's content on to the protocol library's sends, one for marked and one for sized
 * content, and returns their send_result unchanged, leaving failures for the caller to report.
 */
#include "client/upload_content.h"

#include "protocol/sized_stream.h"

namespace fsrv::client {

protocol::send_result send_marked_content(protocol::connection& conn, int fd, std::uint64_t checked,
                                          const protocol::send_progress& progress) {
  return protocol::send_checked_file_content(conn, fd, checked, progress);
}

protocol::send_result send_sized_content(protocol::connection& conn, int fd, std::uint64_t length,
                                         const protocol::send_progress& progress) {
  return protocol::send_file_or_stop(conn, fd, length, progress);
}

}  // namespace fsrv::client
