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
void receive_upload(request_state& state, base::atomic_file& file, const char* name) {
  int write_error = 0;
  const protocol::stream_result got = protocol::receive_stream(state.conn, [&](const char* data, std::size_t n) {
    if (base::write_all(file.fd(), data, n)) return true;
    write_error = errno;
    return false;
  });
  if (!got.complete()) {
    if (got.end == protocol::stream_end::failed)
      trace("\nUpload of %s discarded - recv: %s\n", name, std::strerror(got.error));
    else
      trace("\nUpload of %s discarded - the connection was lost\n", name);
    state.drop = true;
    return;
  }
  trace("%s", protocol::stream_end_trace(got.end));
  if (!got.sink_ok) {
    trace("\nUpload of %s discarded - write: %s\n", name, std::strerror(write_error));
    return;
  }
  if (!file.commit())
    trace("\nUpload of %s discarded - close/rename: %s\n", name, std::strerror(errno));
}

}  // namespace

int write_file(request_state& state, const char* name) {
  trace(".....write_file.....");
  std::optional<base::atomic_file> target = open_upload_target(state.server, name);
  if (!target) return -1;
  state.conn.send_all(protocol::token_suc);
  receive_upload(state, *target, name);
  return 0;
}

void handle_write(request_state& state, std::string_view request) {
  trace("..entering case w..\n");
  if (state.login.access_right != 's') {
    trace("Only Special Users are allowed to write Files ....\n");
    state.error = true;
    return;
  }
  if (!require_login(state)) return;
  if (request.size() < 2 || request[1] != ' ') {
    state.error = true;
    return;
  }
  // The name ends at its NUL or where "<EOC>" begins, whichever comes first.
  const std::size_t eoc = request.find(protocol::eoc_text, 2);
  if (eoc == std::string_view::npos) {
    state.error = true;
    return;
  }
  std::string_view name = request.substr(2, eoc - 2);
  name = name.substr(0, name.find('\0'));
  if (!take_file_name(state.login, name) || write_file(state, state.login.file_name) < 0)
    state.error = true;
}

}  // namespace fsrv::server
