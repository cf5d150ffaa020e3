#include "server/http/file_upload.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/io.h"
#include "protocol/sized_stream.h"
#include "server/http/tree_answers.h"
#include "server/http/url_text.h"
#include "server/kept_upload.h"
#include "server/output.h"
#include "server/servable.h"

namespace fsrv::server::http {

using protocol::reason_code;

namespace {

// Receives the upload's body into file: what came before the head was taken first.
// A chunked body past limit sets over_limit. A body the client ended early leaves errno 0.
bool receive_body(exchange& ex, int fd, std::uint64_t& received, bool& over_limit,
                  const std::optional<std::uint64_t>& limit) {
  if (const std::optional<std::uint64_t> length = ex.reader.content_length(); length && !ex.reader.chunked()) {
    const std::string_view pending = ex.in.pending();
    const std::size_t early = static_cast<std::size_t>(std::min<std::uint64_t>(pending.size(), *length));
    // The bytes already read go back to the connection, which hands them to the file
    // first; the rest goes by splice where the kernel allows.
    ex.conn.unread(pending.data(), early);
    ex.in.consume(early);
    const protocol::sized_result got =
        protocol::receive_exact_to_file(ex.conn, *length, fd, protocol::sink_refusal::stop);
    received = got.received;
    if (!got.complete() || !got.sink_ok) {
      errno = got.write_error != 0 ? got.write_error : got.error;
      return false;
    }
    return true;
  }
  std::vector<char> block(std::size_t{256} * 1024);
  for (std::uint64_t rounds = 0; rounds < (std::uint64_t{1} << 40); ++rounds) {
    if (ex.reader.done()) return true;
    ex.reader.body_into(block.data(), block.size());
    const std::string_view pending = ex.in.pending();
    std::size_t used = 0;
    if (!pending.empty()) {
      const request_reader::fed fed = ex.reader.feed(pending.data(), pending.size());
      ex.in.consume(fed.used);
      used = fed.used;
      if (fed.error != read_error::none) {
        errno = EPROTO;
        return false;
      }
      const std::size_t got = ex.reader.body_got();
      received += got;
      if (limit && received > *limit) {
        over_limit = true;
        return false;
      }
      if (got > 0 && !base::write_all(fd, block.data(), got)) return false;
    }
    if (ex.reader.done()) return true;
    if (used > 0) continue;
    std::size_t room = 0;
    char* at = ex.in.room(room);
    const ssize_t n = ex.conn.receive(at, room);
    if (n <= 0) {
      if (n == 0) errno = 0;
      return false;
    }
    ex.in.grew(static_cast<std::size_t>(n));
  }
  return false;
}

}  // namespace

reply upload(exchange& ex, const std::string& name, const requester& who) {
  const bool has_body = ex.reader.chunked() || ex.reader.content_length().value_or(0) > 0;
  const auto refuse = [&](response r) {
    // The body was not read: the connection cannot go on in step.
    if (has_body && !ex.reader.done()) r.close = true;
    return reply{std::move(r)};
  };
  if (!who.special) return refuse(refusal(403, std::string(protocol::reason_phrase(reason_code::not_special))));
  if (!ex.reader.chunked() && !ex.reader.content_length())
    return refuse(refusal(411, "a PUT needs Content-Length or chunked content"));
  if (const std::optional<refusal_reason> bad = check_new_name(name))
    return refuse(refusal_of(reason_code_of(*bad), name));
  std::optional<declared_upload> declared;
  if (!ex.reader.chunked()) declared = declared_upload{*ex.reader.content_length(), false};
  upload_target target = open_for_upload(ex.server, name.c_str(), who.user.c_str(), declared);
  switch (target.status) {
    case target_status::ready:
      break;
    case target_status::turned_away:
      return refuse(refusal_of(reason_code_of(target.turned), name));
    case target_status::refused:
      return refuse(refusal_of(reason_code_of(target.refusal), name));
    case target_status::failed:
      report_error(target.failure.call, target.failure.code);
      return refuse(refusal_of(reason_code_of_error(target.failure.code), name));
  }
  // The domain's own look at the name: the same file its commit replaces.
  const bool existed = target.replaces;
  if (const auto none_match = ex.reader.field("If-None-Match"); none_match && *none_match == "*" && existed) {
    target.file->discard();
    return refuse(refusal(412, "the file exists: " + shown(name)));
  }
  if (const auto expect = ex.reader.field("Expect")) {
    if (!same_text_ignoring_case(*expect, "100-continue")) {
      target.file->discard();
      return refuse(refusal(417, "unknown expectation"));
    }
    ex.conn.send_all(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  base::atomic_file& file = *target.file;
  std::uint64_t received = 0;
  bool over_limit = false;
  if (!receive_body(ex, file.fd(), received, over_limit, ex.server.config.max_upload_size)) {
    const int error = errno;
    file.discard();
    // A client that stops before the end is told (if it still listens) that the request
    // was incomplete, as any server would.
    const std::string why = error == 0 ? "the body was cut short" : std::strerror(error);
    const unsigned status = over_limit                                              ? 413
                            : error == ENOSPC || error == EFBIG || error == EDQUOT ? 507
                            : error == ETIMEDOUT                                  ? 408
                                                                                  : 400;
    reply out{over_limit ? refusal(413, "larger than the server takes", true)
                         : refusal(status, "upload of " + shown(name) + " not stored: " + why, true)};
    out.received = received;
    return out;
  }
  if (!file.commit(ex.server.config.sync_uploads)) {
    const int error = errno;
    reply out{refusal(error == ENOSPC ? 507 : 500, "upload of " + shown(name) + " not stored: " + std::strerror(error))};
    out.received = received;
    return out;
  }
  // A part of the name kept for this user from a cut upload of the file service is of no
  // use once a whole file is stored.
  if (ex.server.config.upload_resume_timeout > 0)
    drop_kept_upload(file.directory(), who.user.c_str(), file.target_name());
  response r;
  r.status = existed ? 204 : 201;
  if (!existed) r.fields.emplace_back("Location", "/" + encoded_segment(name));
  return {r, std::nullopt, received};
}

}  // namespace fsrv::server::http
