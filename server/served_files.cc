#include "server/served_files.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "server/confine.h"
#include "server/output.h"

namespace fsrv::server {

download_opening open_for_download(const server_context& server, const char* name) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  base::result<base::unique_fd, base::path_error> opened =
      open_beneath(server.tree.root.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.failure().kind == base::path_failure::outside)
      return {std::nullopt, {refusal_reason::outside, 0, refusal_text(name, refusal_reason::outside)}};
    report_error(opened.failure().cause.call, opened.failure().cause.code);
    return {std::nullopt,
            {std::nullopt, opened.failure().cause.code,
             trace_text("\nError while opening file - %s in read_file\n", shown(name).c_str())}};
  }
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0) {
    const int error = errno;
    return {std::nullopt,
            {std::nullopt, 0,
             trace_text("\nRefused - %s: fstat: %s\n", shown(name).c_str(), std::strerror(error))}};
  }
  if (const std::optional<refusal_reason> refusal = check_servable(server, name, &st, opened->get()))
    return {std::nullopt, {*refusal, 0, refusal_text(name, *refusal)}};
  // Back to blocking reads for the content.
  const int flags = ::fcntl(opened->get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    report_error("fcntl", errno);
  return {served_download(std::move(*opened), st), {}};
}

}  // namespace fsrv::server
