#include "server/upload.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "server/file_name.h"
#include "server/output.h"
#include "server/upload_target.h"

namespace fsrv::server {

namespace {

// The end of a session whose upload was not stored: the connection closes at once, so
// that a client still sending learns of it.
outcome not_stored(const std::string& name, const char* call, int error) {
  return ended(trace_text("\nUpload of %s discarded - %s: %s\n"
                          "\nClosing the connection: the upload of %s was not stored\n",
                          name.c_str(), call, std::strerror(error), name.c_str()));
}

// Receives the stream into the temporary file and makes it the target only when it
// arrived whole and was written whole.
outcome receive_upload(protocol::connection& conn, base::atomic_file& file, const char* name,
                       bool sync) {
  const std::string traced = shown(name);
  int write_error = 0;
  // A failed write ends the connection, so nothing more of the stream is read.
  const protocol::stream_result got = protocol::receive_stream(
      conn,
      [&](const char* data, std::size_t n) {
        if (base::write_all(file.fd(), data, n)) return true;
        write_error = errno;
        return false;
      },
      protocol::stream_pace::gather, protocol::sink_refusal::stop);
  if (write_error != 0) return not_stored(traced, "write", write_error);
  if (!got.complete()) {
    if (got.end == protocol::stream_end::failed)
      return ended(trace_text("\nUpload of %s discarded - recv: %s\n", traced.c_str(),
                              std::strerror(got.error)));
    return ended(trace_text("\nUpload of %s discarded - the connection was lost\n", traced.c_str()));
  }
  trace("%s", protocol::stream_end_trace(got.end));
  if (!file.commit(sync)) return not_stored(traced, sync ? "fsync/close/rename" : "close/rename", errno);
  return served();
}

std::string open_error(const char* name) {
  return trace_text("\nError opening the file - %s\n", shown(name).c_str());
}

// Sends "<SUC>" and receives the client's stream into name, beneath the served directory;
// the file is replaced only by a stream that arrived whole, up to its end marker. Refused
// before "<SUC>"; served once the stream has been taken, whatever became of it (the trace
// tells; the client awaits no reply); ended when the connection was lost mid-stream.
outcome write_file(request_state& state, const char* name) {
  trace(".....write_file.....");
  upload_target target = open_upload_target(state.server, name);
  switch (target.status) {
    case target_status::ready:
      break;
    case target_status::refused:
      return refused(refusal_text(name, target.refusal));
    case target_status::failed:
      report_error(target.failure.call, target.failure.code);
      return refused(open_error(name));
  }
  state.conn.send_all(protocol::token_suc);
  return receive_upload(state.conn, *target.file, name, state.server.config.sync_uploads);
}

}  // namespace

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
