#include "server/download.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "server/confine.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

// The five bytes at pos are "<EOC>".
bool eoc_at(std::string_view request, std::size_t pos) {
  return pos <= request.size() && request.substr(pos, protocol::eoc_text.size()) == protocol::eoc_text;
}

// Opens the file to be sent, or traces why it is refused. Everything here happens before
// "<SUC>", so a refusal is a plain "<ERR>".
base::unique_fd open_download(const server_context& server, const char* name) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  base::opened_path file =
      open_beneath(server.tree.root.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (file.status == base::open_status::outside) {
    trace_refusal(name, outside_reason);
    return {};
  }
  if (file.status == base::open_status::failed) {
    trace("\nError while opening file - %s in read_file\n", name);
    return {};
  }
  struct stat st{};
  if (::fstat(file.fd.get(), &st) != 0) {
    trace("\nRefused - %s: fstat: %s\n", name, std::strerror(errno));
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    trace_refusal(name, not_regular_reason);
    return {};
  }
  if (is_protected_file(server.tree, server.config, st)) {
    trace_refusal(name, protected_reason);
    return {};
  }
  // Back to blocking reads for the content.
  ::fcntl(file.fd.get(), F_SETFL, ::fcntl(file.fd.get(), F_GETFL) & ~O_NONBLOCK);
  const std::optional<bool> marker = protocol::file_contains_marker(file.fd.get());
  if (!marker) {
    trace("\nRefused - %s: pread: %s\n", name, std::strerror(errno));
    return {};
  }
  if (*marker) {
    trace_refusal(name, "holds the end marker and cannot cross the connection intact");
    return {};
  }
  return std::move(file.fd);
}

}  // namespace

int read_file(request_state& state, const char* name) {
  const base::unique_fd file = open_download(state.server, name);
  if (!file) return -1;
  state.conn.send_all(protocol::token_suc);
  const protocol::send_result sent = protocol::send_file_content(state.conn, file.get());
  if (sent.status == protocol::send_status::read_failed) {
    trace("\nread: %s\n", std::strerror(sent.error));
    trace("\nRead failed....\n");
    state.drop = true;
    return -1;
  }
  if (sent.status == protocol::send_status::send_failed) {
    trace("\nSend failed - sendfile: %s\n", std::strerror(sent.error));
    state.drop = true;
    return -1;
  }
  state.conn.send_all(protocol::end_marker);
  return 0;
}

void handle_read(request_state& state, std::string_view request) {
  if (!require_login(state)) return;
  if (request.size() < 2 || request[1] != ' ') {
    state.error = true;
    return;
  }
  const std::string_view name = request_text(request, 2);
  for (std::size_t i = 0; i < name.size(); ++i)
    trace("\n%zu - %c\n", i + 2, name[i]);
  // The name ends at its NUL, so "<EOC>" is looked for one byte past it.
  if (!eoc_at(request, 2 + name.size() + 1) || !take_file_name(state.login, name)) {
    state.error = true;
    return;
  }
  if (read_file(state, state.login.file_name) == -1) {
    trace(".....read_file returned error.....\n");
    state.error = true;
  }
}

}  // namespace fsrv::server
