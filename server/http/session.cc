#include "server/http/session.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

#include "protocol/sized_stream.h"
#include "server/change_watch.h"
#include "server/http/request_reader.h"
#include "server/http/routes.h"
#include "server/output.h"

namespace fsrv::server::http {

char* input::room(std::size_t& size) {
  if (start_ > 0) {
    std::memmove(bytes_.data(), bytes_.data() + start_, end_ - start_);
    explicit_bzero(bytes_.data() + (end_ - start_), start_);
    end_ -= start_;
    start_ = 0;
  }
  size = bytes_.size() - end_;
  return bytes_.data() + end_;
}

void input::wipe_taken() { explicit_bzero(bytes_.data(), start_); }

namespace {

using steady = std::chrono::steady_clock;

// The largest piece of a file sent between two looks at whether it changed.
constexpr std::uint64_t send_piece = std::uint64_t{4} << 20;

enum class head_status { whole, closed, timed_out, failed, too_large, malformed };

struct head_result {
  head_status status = head_status::closed;
  std::string detail;
};

// Reads until the reader holds a whole head, within deadline.
head_result read_head(protocol::connection& conn, request_reader& reader, input& in,
                      std::optional<steady::time_point> deadline) {
  for (;;) {
    const std::string_view pending = in.pending();
    if (!pending.empty()) {
      const request_reader::fed fed = reader.feed(pending.data(), pending.size());
      in.consume(fed.used);
      if (fed.error == read_error::head_too_large) return {head_status::too_large, fed.detail};
      if (fed.error != read_error::none) return {head_status::malformed, fed.detail};
      if (reader.head_done()) return {head_status::whole, {}};
    }
    std::size_t room = 0;
    char* at = in.room(room);
    if (room == 0) return {head_status::too_large, "header limit exceeded"};
    const std::optional<ssize_t> got = conn.receive_by(at, room, deadline);
    if (!got) return {head_status::timed_out, {}};
    if (*got == 0) return {head_status::closed, {}};
    if (*got < 0) return {head_status::failed, std::strerror(errno)};
    in.grew(static_cast<std::size_t>(*got));
  }
}

// Sends part of the file after its head; the count of bytes sent, and whether it went
// whole. A file that changes while it goes is cut short: its last byte is held back until
// the last look, so that a client never takes a mixed file for a whole one.
struct sent_file {
  std::uint64_t bytes = 0;
  bool whole = false;
  bool changed = false;
};

sent_file send_part(protocol::connection& conn, file_part& part) {
  sent_file out;
  part.file.watch();
  if (::lseek(part.file.fd(), static_cast<off_t>(part.offset), SEEK_SET) < 0) return out;
  std::uint64_t left = part.length;
  while (left > 0) {
    const std::uint64_t piece = left > 1 ? std::min(send_piece, left - 1) : 1;
    if (part.file.changed()) {
      out.changed = true;
      return out;
    }
    const protocol::send_result sent = protocol::send_file_or_stop(conn, part.file.fd(), piece);
    out.bytes += sent.bytes;
    if (sent.status != protocol::send_status::ok) return out;
    left -= piece;
  }
  out.whole = !part.file.changed();
  out.changed = !out.whole;
  return out;
}

void trace_request(std::string_view peer, const exchange& ex, std::string_view target,
                   const response& r, std::uint64_t bytes, std::string_view more) {
  // The path alone: a query may hold anything, and is of no use to this server.
  const std::string_view path = target.substr(0, target.find('?'));
  std::string line = trace_text("\nHTTP %s %s %s %s %u %llu", shown(peer).c_str(),
                                ex.user_shown.c_str(), shown(ex.method).c_str(),
                                shown(path).c_str(), r.status, static_cast<unsigned long long>(bytes));
  if (!r.reason.empty() && r.status >= 400) line += " - " + r.reason;
  if (!more.empty()) line += " - " + std::string(more);
  trace("%s\n", line.c_str());
}

// The answer to a head that could not be read, and its trace line.
void refuse_head(protocol::connection& conn, std::string_view peer, const head_result& got) {
  const unsigned status = got.status == head_status::too_large ? 431 : 400;
  const response r = refusal(status, got.status == head_status::too_large
                                         ? "request head larger than 16 KiB"
                                         : "malformed request: " + got.detail,
                             true);
  conn.send_all(head_text(r) + r.body);
  trace("\nHTTP %s - - - %u 0 - %s\n", shown(peer).c_str(), status, r.reason.c_str());
}

// The client may still be sending (a body that was refused): a close with bytes unread
// would reset the connection, and the answer with it, before the client has read it; a
// browser sends its whole body before it reads. On a plain connection the answer is ended
// here and what still comes is read and dropped, as long as it keeps coming, up to half a
// minute and 1 GiB; under TLS the goodbye has to come first, which closing does.
void linger_for_unread(protocol::connection& conn) {
  if (conn.tls()) return;
  ::shutdown(conn.fd(), SHUT_WR);
  const auto until = steady::now() + std::chrono::seconds(30);
  char drop[64 * 1024];
  for (int rounds = 0; rounds < 16 * 1024; ++rounds) {
    const std::optional<ssize_t> got =
        conn.receive_by(drop, sizeof drop, std::min(until, steady::now() + std::chrono::seconds(5)));
    if (!got || *got <= 0) break;
  }
  explicit_bzero(drop, sizeof drop);
}

}  // namespace

void serve_http_connection(protocol::connection& conn, const server_context& server,
                           const cookie_key& key, std::string_view peer,
                           steady::time_point accepted_at, const session_hooks& hooks,
                           password_checker& checker) {
  const change_watches_of_session watches;
  const server_config& config = server.config;
  input in;
  int failed_checks = 0;
  bool logged_in_once = false;
  bool answered_once = false;
  bool first = true;
  for (;;) {
    request_reader reader;
    std::optional<steady::time_point> deadline;
    bool login_bound = false;  // the deadline is the login limit's
    if (!first && config.idle_timeout != 0) deadline = steady::now() + std::chrono::seconds(config.idle_timeout);
    if ((first || !logged_in_once) && config.login_timeout != 0) {
      const steady::time_point login_end = accepted_at + std::chrono::seconds(config.login_timeout);
      login_bound = !deadline || login_end <= *deadline;
      if (login_bound) deadline = login_end;
    }
    const head_result got = read_head(conn, reader, in, deadline);
    switch (got.status) {
      case head_status::whole:
        break;
      case head_status::closed:
        return;
      case head_status::failed:
        trace("\nHTTP %s: closing the connection - recv: %s\n", shown(peer).c_str(), got.detail.c_str());
        return;
      case head_status::timed_out:
        if (login_bound)
          trace("\nHTTP %s: closing the connection - %s within %u seconds\n", shown(peer).c_str(),
                first ? "no whole request" : "not logged in", config.login_timeout);
        else
          trace("\nHTTP %s: closing the connection - no request for %u seconds\n",
                shown(peer).c_str(), config.idle_timeout);
        return;
      case head_status::too_large:
      case head_status::malformed:
        refuse_head(conn, peer, got);
        return;
    }
    first = false;
    const std::string target(reader.target());
    exchange ex{conn, server, key, checker, hooks, reader, in, failed_checks, logged_in_once,
                reader.method()};
    std::string more;
    reply answer;
    // A Transfer-Encoding other than chunked alone leaves the body's end unknown: a
    // proxy in front may have read it otherwise.
    if (const auto coding = reader.field("Transfer-Encoding");
        coding && (reader.field_count("Transfer-Encoding") != 1 || !reader.chunked() ||
                   std::string_view(*coding).find(',') != std::string_view::npos))
      answer.r = refusal(400, "a transfer coding other than chunked", true);
    else if (reader.version() < 10 || reader.version() > 11)
      answer.r = refusal(505, "HTTP version not supported", true);
    else if (reader.version() == 11 && reader.field_count("Host") != 1)
      answer.r = refusal(400, "an HTTP/1.1 request needs one Host", true);
    else
      answer = route_request(ex);
    // The head may hold a password: it goes as soon as the request is answered.
    in.wipe_taken();
    response& r = answer.r;
    const bool head_only = ex.method == "HEAD";
    // A body the route did not read leaves the connection out of step.
    if (!reader.done() && !answer.received && (reader.chunked() || reader.content_length().value_or(0) > 0))
      r.close = true;
    if (!reader.keep_alive()) r.close = true;
    std::string head = head_text(r);
    if (!head_only) head += r.body;
    conn.send_all(head);
    std::uint64_t bytes = head_only ? 0 : r.body.size();
    if (answer.file && !head_only && !conn.send_failed()) {
      const sent_file sent = send_part(conn, *answer.file);
      bytes = sent.bytes;
      if (!sent.whole) {
        r.close = true;
        more = sent.changed ? "cut short: the file changed while it was sent"
                            : "cut short: " + std::string(conn.stalled() ? "no byte moved" : "the send failed");
      }
    }
    if (answer.received) bytes = answer.received;
    trace_request(peer, ex, target, r, bytes, more);
    if (!answered_once && hooks.answered) {
      answered_once = true;
      hooks.answered();
    }
    if (r.close || conn.send_failed()) {
      if (failed_checks >= max_failed_checks)
        trace("\nHTTP %s: closing the connection - three failed logins\n", shown(peer).c_str());
      linger_for_unread(conn);
      return;
    }
  }
}

}  // namespace fsrv::server::http
