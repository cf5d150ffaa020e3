#include "server/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "server/confine.h"
#include "server/file_name.h"
#include "server/output.h"
#include "server/servable.h"

namespace fsrv::server {

namespace {

// The trace line that follows every failure of read_file.
constexpr const char* read_file_error = ".....read_file returned error.....\n";

// The file to be sent, or the trace text of why it is refused. Everything here happens
// before "<SUC>", so a refusal is a plain "<ERR>".
struct opened_download {
  base::unique_fd file;
  std::string refusal;
  std::uint64_t checked = 0;  // no end marker begins before this offset
};

opened_download refuse(std::string text) { return {{}, std::move(text), 0}; }

opened_download open_download(const server_context& server, const char* name) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  base::result<base::unique_fd, base::path_error> opened =
      open_beneath(server.tree.root.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.failure().kind == base::path_failure::outside)
      return refuse(refusal_text(name, refusal_reason::outside));
    report_error(opened.failure().cause.call, opened.failure().cause.code);
    return refuse(trace_text("\nError while opening file - %s in read_file\n", shown(name).c_str()));
  }
  base::unique_fd& file = *opened;
  struct stat st{};
  if (::fstat(file.get(), &st) != 0) {
    const int error = errno;
    return refuse(trace_text("\nRefused - %s: fstat: %s\n", shown(name).c_str(), std::strerror(error)));
  }
  if (const std::optional<refusal_reason> refusal = check_servable(server, name, &st, file.get()))
    return refuse(refusal_text(name, *refusal));
  // Back to blocking reads for the content.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    report_error("fcntl", errno);
  // The start of the file before "<SUC>", so that a marker there is still a plain refusal;
  // the rest is checked as it is sent.
  const std::optional<protocol::start_check> start =
      protocol::check_file_start(file.get(), protocol::marker_check_window);
  if (!start) {
    const int error = errno;
    return refuse(trace_text("\nRefused - %s: pread: %s\n", shown(name).c_str(), std::strerror(error)));
  }
  if (start->marker)
    return refuse(refusal_text(name, refusal_reason::end_marker));
  return {std::move(file), {}, start->checked};
}

// Sends "<SUC>", the content of the regular file name (beneath the served directory) and
// the end marker. Refused when the file is refused or cannot be opened (nothing has been
// sent); dropped when reading or sending it failed after "<SUC>", since the client cannot
// tell content from a reply.
outcome read_file(request_state& state, const char* name) {
  const opened_download download = open_download(state.server, name);
  if (!download.file) return refused(download.refusal + read_file_error);
  state.conn.send_all(protocol::token_suc);
  const protocol::send_result sent =
      protocol::send_checked_file_content(state.conn, download.file.get(), download.checked);
  if (sent.status == protocol::send_status::marker)
    return dropped(trace_text("\nStopped - %s holds the end marker past its first %llu MiB: the "
                              "connection ends before it\n%s",
                              shown(name).c_str(),
                              static_cast<unsigned long long>(protocol::marker_check_window >> 20),
                              read_file_error));
  if (sent.status == protocol::send_status::read_failed)
    return dropped(trace_text("\nread: %s\n\nRead failed....\n%s", std::strerror(sent.error),
                              read_file_error));
  if (sent.status == protocol::send_status::send_failed)
    return dropped(trace_text("\nSend failed - sendfile: %s\n%s", std::strerror(sent.error),
                              read_file_error));
  state.conn.send_all(protocol::end_marker);
  return served();
}

}  // namespace

outcome handle_read(request_state& state, const protocol::parsed_file_request& request) {
  if (!logged_in(state.login)) return not_authenticated();
  if (request.status == protocol::file_request_status::no_space) return refused();
  for (std::size_t i = 0; i < request.name.size(); ++i)
    trace("\n%zu - %s\n", i + 2, shown(request.name.substr(i, 1)).c_str());
  if (request.status != protocol::file_request_status::ok) return refused();
  if (!take_file_name(state.login, request.name)) return refused(name_too_long());
  return read_file(state, state.login.file_name);
}

}  // namespace fsrv::server
