#include "server/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "base/file_digest.h"
#include "protocol/extended.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "server/change_watch.h"
#include "server/confine.h"
#include "server/file_name.h"
#include "server/output.h"
#include "server/request_parameters.h"
#include "server/servable.h"

namespace fsrv::server {

namespace {

using protocol::reason_code;

// The trace line that follows every failure of read_file.
constexpr const char* read_file_error = ".....read_file returned error.....\n";

// The file to be sent and what fstat said of it, or why it is refused. Everything here
// happens before "<SUC>", so a refusal is a plain "<ERR>" (or, extended, a refusal).
struct opened_download {
  base::unique_fd file;
  struct stat st{};
  outcome refusal;
};

// A refusal of name: the trace text, then read_file's own line.
outcome refusal_of(reason_code code, const char* name, const std::string& text) {
  return refused(telling(code, name), text + read_file_error);
}

opened_download refuse(reason_code code, const char* name, const std::string& text) {
  return {{}, {}, refusal_of(code, name, text)};
}

// Opens name beneath the served directory as a file that may be served.
opened_download open_download(const server_context& server, const char* name) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  base::result<base::unique_fd, base::path_error> opened =
      open_beneath(server.tree.root.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.failure().kind == base::path_failure::outside)
      return refuse(reason_code::outside, name, refusal_text(name, refusal_reason::outside));
    report_error(opened.failure().cause.call, opened.failure().cause.code);
    return refuse(reason_code_of_error(opened.failure().cause.code), name,
                  trace_text("\nError while opening file - %s in read_file\n", shown(name).c_str()));
  }
  opened_download download{std::move(*opened), {}, {}};
  if (::fstat(download.file.get(), &download.st) != 0) {
    const int error = errno;
    return refuse(reason_code::internal, name,
                  trace_text("\nRefused - %s: fstat: %s\n", shown(name).c_str(), std::strerror(error)));
  }
  if (const std::optional<refusal_reason> refusal =
          check_servable(server, name, &download.st, download.file.get()))
    return refuse(reason_code_of(*refusal), name, refusal_text(name, *refusal));
  // Back to blocking reads for the content.
  const int flags = ::fcntl(download.file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(download.file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    report_error("fcntl", errno);
  return download;
}

// Sends "<SUC>", the content of the regular file name (beneath the served directory) and
// the end marker. Refused when the file is refused or cannot be opened, or when its start
// holds the marker (nothing has been sent); dropped when reading or sending it failed
// after "<SUC>", since the client cannot tell content from a reply.
outcome read_file(request_state& state, const char* name) {
  opened_download download = open_download(state.server, name);
  if (!download.file) return download.refusal;
  // The start of the file before "<SUC>", so that a marker there is still a plain refusal;
  // the rest is checked as it is sent.
  const std::optional<protocol::start_check> start =
      protocol::check_file_start(download.file.get(), protocol::marker_check_window);
  if (!start) {
    const int error = errno;
    return refusal_of(reason_code::internal, name,
                      trace_text("\nRefused - %s: pread: %s\n", shown(name).c_str(),
                                 std::strerror(error)));
  }
  if (start->marker)
    return refusal_of(reason_code::internal, name, refusal_text(name, refusal_reason::end_marker));
  const change_watch watch(download.file.get(), download.st);
  state.conn.send_all(protocol::token_suc);
  const protocol::send_result sent =
      protocol::send_checked_file_content(state.conn, download.file.get(), start->checked);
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
  // What went out may be a mix of the file before and after a write: the end marker would
  // tell the client it is the file. As for a marker inside the file, the connection ends
  // before it, and the client keeps nothing.
  if (watch.changed())
    return dropped(trace_text("\nStopped - %s changed while it was sent: the connection ends "
                              "before its end marker\n%s",
                              shown(name).c_str(), read_file_error));
  state.conn.send_all(protocol::end_marker);
  return served();
}

std::int64_t mtime_ns(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A refusal of name that no trace line of the plain protocol words: "\nRefused - NAME
// PHRASE\n" and read_file's own line.
outcome refused_as(reason_code code, const char* name) {
  return refusal_of(code, name,
                    trace_text("\nRefused - %s: %s\n", shown(name).c_str(),
                               std::string(protocol::reason_phrase(code)).c_str()));
}

// The trailer of a download asked to be verified: "<SUC>" and the SHA-256 digest of the
// whole file, from its first byte whatever the offset (so that a resumed download is
// verified whole), read beside the send; or the refusal of a file that turned out shorter
// than its header said, or could not be read.
std::optional<outcome> take_digest(base::file_digest& digest, const char* name,
                                   std::string& trailer) {
  const base::result<base::sha256_digest, base::digest_error> d = digest.finish();
  if (d) {
    trailer.append(reinterpret_cast<const char*>(d->data()), d->size());
    return std::nullopt;
  }
  switch (d.failure().kind) {
    case base::digest_failure::short_file:
      return refused_as(reason_code::changed, name);
    case base::digest_failure::read_failed:
      return refusal_of(reason_code::internal, name,
                        trace_text("\nread: %s\n\nRead failed....\n",
                                   std::strerror(d.failure().cause.code)));
    case base::digest_failure::no_digest:
      break;
  }
  return refusal_of(reason_code::internal, name,
                    trace_text("\nRefused - %s: %s\n", shown(name).c_str(),
                               d.failure().cause.reason.c_str()));
}

// In an extended session: "<SUC>", the file header and the content from the offset asked
// for, exactly as long as the header says, then the trailer: "<SUC>" (and, asked to verify,
// the digest of the whole file) when every byte came from the file as it was, else the
// refusal that tells the client to drop what it got (the file changed, or could not be
// read, while it was sent; what was missing came as zero bytes). No byte is looked at:
// any content crosses. The digest is read beside the send, in a helper thread that keeps
// at most base::digest_lead ahead of it.
outcome send_file_sized(request_state& state, const char* name, const protocol::read_params& params) {
  const opened_download download = open_download(state.server, name);
  if (!download.file) return download.refusal;
  const struct stat& st = download.st;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (params.expect_size && (*params.expect_size != size || params.expect_mtime_ns != mtime_ns(st)))
    return refused_as(reason_code::not_same_file, name);
  if (params.offset > size) return refused_as(reason_code::offset_past_end, name);
  if (params.offset > 0 &&
      ::lseek(download.file.get(), static_cast<off_t>(params.offset), SEEK_SET) < 0) {
    const int error = errno;
    return refusal_of(reason_code::internal, name,
                      trace_text("\nRefused - %s: lseek: %s\n", shown(name).c_str(),
                                 std::strerror(error)));
  }
  std::optional<base::file_digest> digest;
  protocol::send_progress beside_digest;
  if (params.verify) {
    digest.emplace(download.file.get(), size);
    digest->allow(params.offset + base::digest_lead);
    beside_digest = [&digest, &params](std::uint64_t sent) {
      digest->allow(params.offset + sent + base::digest_lead);
    };
  }
  const change_watch watch(download.file.get(), st);
  std::string head(protocol::token_suc);
  const std::array<char, protocol::file_header_size> header =
      protocol::build_file_header({size, mtime_ns(st), params.offset});
  head.append(header.data(), header.size());
  state.conn.send_all(head);
  const protocol::send_result sent =
      protocol::send_file_exact(state.conn, download.file.get(), size - params.offset, beside_digest);
  switch (sent.status) {
    case protocol::send_status::send_failed:
      return dropped(trace_text("\nSend failed - sendfile: %s\n%s", std::strerror(sent.error),
                                read_file_error));
    case protocol::send_status::read_failed:
    case protocol::send_status::marker:  // not looked for
      return refusal_of(reason_code::internal, name,
                        trace_text("\nread: %s\n\nRead failed....\n", std::strerror(sent.error)));
    case protocol::send_status::shrank:
      return refused_as(reason_code::changed, name);
    case protocol::send_status::ok:
      break;
  }
  std::string trailer(protocol::token_suc);
  if (digest) {
    if (std::optional<outcome> refusal = take_digest(*digest, name, trailer)) return *refusal;
  }
  if (watch.changed()) return refused_as(reason_code::changed, name);
  state.conn.send_all(trailer);
  return served();
}

}  // namespace

outcome handle_read(request_state& state, const protocol::parsed_file_request& request) {
  if (!logged_in(state.login)) return not_authenticated();
  if (request.status == protocol::file_request_status::no_space)
    return refused(reason_code::bad_request);
  for (std::size_t i = 0; i < request.name.size(); ++i)
    trace("\n%zu - %s\n", i + 2, shown(request.name.substr(i, 1)).c_str());
  if (request.status != protocol::file_request_status::ok) return refused(reason_code::bad_request);
  const request_parameters<protocol::read_params> taken =
      take_parameters(state, protocol::parse_read_params);
  if (taken.refusal) return *taken.refusal;
  if (!take_file_name(state.login, request.name)) return refused_name_too_long(request.name);
  if (taken.params) return send_file_sized(state, state.login.file_name, *taken.params);
  return read_file(state, state.login.file_name);
}

}  // namespace fsrv::server
