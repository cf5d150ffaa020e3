#include "server/upload.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "server/confine.h"
#include "server/output.h"
#include "server/upload_target.h"

namespace fsrv::server {

namespace {

// Receives the stream into the temporary file and makes it the target only when it
// arrived whole and was written whole.
outcome receive_upload(protocol::connection& conn, base::atomic_file& file, const char* name) {
  int write_error = 0;
  const protocol::stream_result got = protocol::receive_stream(conn, [&](const char* data, std::size_t n) {
    if (base::write_all(file.fd(), data, n)) return true;
    write_error = errno;
    return false;
  });
  if (!got.complete()) {
    if (got.end == protocol::stream_end::failed)
      return ended(trace_text("\nUpload of %s discarded - recv: %s\n", name, std::strerror(got.error)));
    return ended(trace_text("\nUpload of %s discarded - the connection was lost\n", name));
  }
  trace("%s", protocol::stream_end_trace(got.end));
  if (!got.sink_ok)
    trace("\nUpload of %s discarded - write: %s\n", name, std::strerror(write_error));
  else if (!file.commit())
    trace("\nUpload of %s discarded - close/rename: %s\n", name, std::strerror(errno));
  return served();
}

std::string open_error(const char* name) {
  return trace_text("\nError opening the file - %s\n", name);
}

}  // namespace

outcome write_file(request_state& state, const char* name) {
  trace(".....write_file.....");
  upload_target target = open_upload_target(state.server, name);
  switch (target.status) {
    case target_status::ready:
      break;
    case target_status::outside:
      return refused(refusal_text(name, outside_reason));
    case target_status::not_regular:
      return refused(refusal_text(name, not_regular_reason));
    case target_status::protected_file:
      return refused(refusal_text(name, protected_reason));
    case target_status::failed:
      report_error(target.failure.call, target.failure.error);
      return refused(open_error(name));
  }
  state.conn.send_all(protocol::token_suc);
  return receive_upload(state.conn, *target.file, name);
}

outcome handle_write(request_state& state, const protocol::parsed_file_request& request) {
  trace("..entering case w..\n");
  if (state.login.access_right != 's')
    return refused("Only Special Users are allowed to write Files ....\n");
  if (!logged_in(state.login)) return not_authenticated();
  if (request.status != protocol::file_request_status::ok) return refused();
  if (!take_file_name(state.login, request.name)) return refused(name_too_long());
  return write_file(state, state.login.file_name);
}

}  // namespace fsrv::server
