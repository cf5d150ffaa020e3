#include "support/upload_stand_ins.h"

#include "client/upload_content.h"
#include "protocol/sized_stream.h"

namespace fsrv {

namespace {

test::send_content_function marked_send = protocol::send_checked_file_content;
test::send_content_function sized_send = protocol::send_file_or_stop;

}  // namespace

void test::send_marked_uploads_with(send_content_function send) { marked_send = send; }
void test::send_sized_uploads_with(send_content_function send) { sized_send = send; }

// In place of client/upload_content.cc, which only the program links.
protocol::send_result client::send_marked_content(protocol::connection& conn, int fd,
                                                  std::uint64_t checked,
                                                  const protocol::send_progress& progress) {
  return marked_send(conn, fd, checked, progress);
}

protocol::send_result client::send_sized_content(protocol::connection& conn, int fd,
                                                 std::uint64_t length,
                                                 const protocol::send_progress& progress) {
  return sized_send(conn, fd, length, progress);
}

}  // namespace fsrv
