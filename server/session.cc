#include "server/session.h"

#include <algorithm>
#include <cctype>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <span>
#include <string_view>

#include "base/net.h"
#include "protocol/request_reader.h"
#include "protocol/requests.h"
#include "protocol/tokens.h"
#include "server/change_watch.h"
#include "server/download.h"
#include "server/listing.h"
#include "server/login.h"
#include "server/output.h"
#include "server/upload.h"

namespace fsrv::server {

namespace {

// 'q': a valid "q<EOC>" ends the session without a reply.
outcome handle_quit(bool well_formed) {
  return well_formed ? ended()
                     : refused(protocol::reason_code::bad_request, "Invalid Command Sequence....\n");
}

// Each command parses its request and hands the handler what it read.
using request_handler = outcome (*)(request_state& state, std::string_view request);

// Who may send a command: anyone, a client that has logged in, or a special user.
enum class access { anyone, logged_in, special };

struct command {
  char letter;
  access needs;
  request_handler handler;
  const char* entering = nullptr;  // the trace line of a command's start, before its checks
};

constexpr command commands[] = {
    {'u', access::anyone, [](request_state& s, std::string_view r) {
       return handle_user(s, protocol::parse_login_request(r), protocol::offered_token(r));
     }},
    {'p', access::anyone, [](request_state& s, std::string_view r) {
       return handle_password(s, protocol::parse_login_request(r));
     }},
    {'l', access::logged_in, [](request_state& s, std::string_view r) {
       return handle_list(s, protocol::is_short_request(r));
     }},
    {'q', access::anyone, [](request_state&, std::string_view r) {
       return handle_quit(protocol::is_short_request(r));
     }},
    {'r', access::logged_in, [](request_state& s, std::string_view r) {
       return handle_read(s, protocol::parse_read_request(r));
     }},
    {'w', access::special, [](request_state& s, std::string_view r) {
       return handle_write(s, protocol::parse_write_request(r));
     }, "..entering case w..\n"},
};

const command* find_command(char letter) {
  for (const command& c : commands)
    if (c.letter == letter) return &c;
  return nullptr;
}

// The refusal of a command the login does not allow yet. The special user test comes
// first: a special right left from a check is still no login.
std::optional<outcome> refusal_of_access(access needs, const login_record& login) {
  using protocol::reason_code;
  if (needs == access::special && login.access_right != 's')
    return refused(logged_in(login) ? reason_code::not_special : reason_code::not_logged_in,
                   "Only Special Users are allowed to write Files ....\n");
  if (needs != access::anyone && !logged_in(login))
    return refused(reason_code::not_logged_in, "First you need to get authenticated....\n");
  return std::nullopt;
}

void trace_request(std::string_view request) {
  // The password never reaches the trace: a 'p' request shows only its letter.
  const std::string_view text =
      request[0] == 'p' ? request.substr(0, 1) : protocol::request_text(request, 0);
  trace("Message recieved: %s\n", shown(text).c_str());
}


// Carries out what became of a request; false when the session ends here. A refusal whose
// handler traces no reason traces what the client is told, when the dialect tells it.
bool conclude(protocol::connection& conn, const protocol::server_dialect& dialect,
              const outcome& result) {
  const bool refusal = result.kind == outcome_kind::refused || result.kind == outcome_kind::drop;
  if (!result.reason.empty())
    trace("%s", result.reason.c_str());
  else if (refusal && dialect.abilities().reasons)
    trace("\nRefused: %s\n", shown(result.told.text).c_str());
  if (refusal) dialect.send_refusal(conn, result.told);
  return result.kind == outcome_kind::ok || result.kind == outcome_kind::refused;
}

// The trace line of a session that has just chosen its dialect: "Extended protocol with
// PEER".
void trace_dialect(const protocol::dialect_row& row, std::string_view peer) {
  std::string name(row.name);
  if (!name.empty()) name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
  trace("%s protocol with %s\n", name.c_str(), shown(peer).c_str());
}

using steady = std::chrono::steady_clock;

// The limit that holds for the next request: the login limit, counted from the accept,
// until the client has logged in, then the idle limit, counted from now. Its seconds
// (0: none) and its deadline.
struct request_limit {
  unsigned seconds = 0;
  std::optional<steady::time_point> deadline;
};

request_limit limit_now(const server_config& config, bool logged_in_now,
                        steady::time_point accepted_at) {
  const unsigned seconds = logged_in_now ? config.idle_timeout : config.login_timeout;
  if (seconds == 0) return {};
  const steady::time_point from = logged_in_now ? steady::now() : accepted_at;
  return {seconds, from + std::chrono::seconds(seconds)};
}

void trace_login_limit(const request_limit& limit) {
  trace("\nClosing the connection: not logged in within %u seconds\n", limit.seconds);
}

// Traces why the session ends where a request (or its parameters) did not come whole.
void trace_missing(const protocol::read_request_result& got, const request_limit& limit,
                   bool logged_in_now) {
  switch (got.status) {
    case protocol::read_status::timed_out:
      if (logged_in_now)
        trace("\nClosing the connection: no request for %u seconds\n", limit.seconds);
      else
        trace_login_limit(limit);
      return;
    case protocol::read_status::failed:
      report_error("recv", got.error);
      [[fallthrough]];
    case protocol::read_status::closed:
      trace("Recv on client failed.....breaking out\n");
      return;
    case protocol::read_status::request:
    case protocol::read_status::overrun:
      return;
  }
}

// Reads the next request within limit; false, with its trace line, when the session ends
// instead.
bool next_request(protocol::connection& conn, std::span<char> buffer, const request_limit& limit,
                  bool logged_in_now, const protocol::server_dialect& dialect,
                  std::string_view& request) {
  const protocol::read_request_result got =
      protocol::read_request(conn, buffer, limit.deadline, dialect.request_framing());
  if (got.status == protocol::read_status::request) {
    request = got.request;
    return true;
  }
  if (got.status == protocol::read_status::overrun) {
    // Where the next request would begin cannot be told any more: closing is the one
    // way no byte of this one is taken for another.
    trace_request(got.request);
    trace("\nClosing the connection: a request longer than %zu bytes\n",
          protocol::max_request_size);
    dialect.send_refusal(conn, {protocol::reason_code::bad_request,
                                trace_text("request longer than %zu bytes",
                                           protocol::max_request_size)});
    return false;
  }
  trace_missing(got, limit, logged_in_now);
  return false;
}

// Reads the parameter block that follows a request of letter (it came in the same send),
// as long as the dialect says, within the request's own limit; false, traced as a request
// that did not come, when it does not. The block goes where the request's own bytes end:
// the request is taken in full before it.
bool next_parameters(protocol::connection& conn, std::span<char> buffer,
                     const protocol::server_dialect& dialect, char letter,
                     const request_limit& limit, bool logged_in_now,
                     std::string_view& parameters) {
  const std::size_t size = dialect.parameters_size(letter);
  if (size == 0) return true;
  if (size > buffer.size()) {
    trace("\nClosing the connection: a request longer than %zu bytes\n", protocol::max_request_size);
    return false;
  }
  const protocol::read_request_result got =
      protocol::read_block(conn, buffer.first(size), limit.deadline);
  if (got.status == protocol::read_status::request) {
    parameters = got.request;
    return true;
  }
  trace_missing(got, limit, logged_in_now);
  return false;
}

// Until the login, a reply waits to be sent no longer than the login limit leaves (nor
// longer than the stall limit): a peer that sends requests and reads no reply is held to
// the login limit, as one that sends nothing is. From the login on, the stall limit alone.
void limit_replies(const protocol::connection& conn, const request_limit& login_limit,
                   unsigned stall_timeout) {
  using namespace std::chrono;
  if (!login_limit.deadline) return;
  microseconds left = std::max(duration_cast<microseconds>(*login_limit.deadline - steady::now()),
                               microseconds(1));
  if (stall_timeout != 0) left = std::min<microseconds>(left, seconds(stall_timeout));
  if (const base::result<void> set = base::set_send_timeout(conn.fd(), left); !set)
    report_error(set.failure().call, set.failure().code);
}

void unlimit_replies(const protocol::connection& conn, unsigned stall_timeout) {
  if (const base::result<void> set = base::set_io_timeout(conn.fd(), stall_timeout); !set)
    report_error(set.failure().call, set.failure().code);
}

// The session's receive buffer, wiped when the session leaves it, whatever it holds: a
// password that came but was never checked goes with it.
struct receive_buffer {
  std::array<char, protocol::max_request_size> bytes{};
  receive_buffer() = default;
  receive_buffer(const receive_buffer&) = delete;
  receive_buffer& operator=(const receive_buffer&) = delete;
  ~receive_buffer() { wipe(); }
  void wipe() { explicit_bzero(bytes.data(), bytes.size()); }
};

// Whether the session goes on once a request has been concluded (go_on: as its outcome
// says), with the trace line of why not.
bool still_in_step(const protocol::connection& conn, const server_config& config,
                   const login_record& login, bool go_on, bool was_logged_in,
                   const request_limit& limit, std::string_view peer) {
  // A stream in which no byte moved for the stall limit ends the session.
  if (conn.stalled()) {
    if (!was_logged_in && limit.deadline && steady::now() >= *limit.deadline)
      trace_login_limit(limit);
    else
      trace("\nClosing the connection: no byte moved for %u seconds\n", config.stall_timeout);
    return false;
  }
  if (!go_on) return false;
  // As many guesses as the client itself allows, and no more on this connection.
  if (login.failed_checks >= max_failed_checks) {
    trace("\nClosing the connection: three failed logins from %s\n", shown(peer).c_str());
    return false;
  }
  // A send that failed anywhere in the request: the client cannot be in step any more.
  if (conn.send_failed()) {
    report_error("send", conn.send_error());
    return false;
  }
  return true;
}

}  // namespace

std::optional<outcome> serve_request(request_state& state, std::string_view request) {
  const command* c = find_command(request[0]);
  if (!c) return std::nullopt;
  if (c->entering) trace("%s", c->entering);
  if (std::optional<outcome> refusal = refusal_of_access(c->needs, state.login)) return refusal;
  return c->handler(state, request);
}

void serve_connection(protocol::connection& conn, const server_context& server,
                      std::string_view peer,
                      std::chrono::steady_clock::time_point accepted_at,
                      const std::function<void()>& on_login,
                      const std::function<void()>& on_failed_check, password_checker* checker) {
  const change_watches_of_session watches;
  login_record login{};
  session_dialect dialect;
  receive_buffer buffer;
  std::array<char, protocol::max_parameters_size> parameter_bytes{};
  for (;;) {
    trace("server - before recv \n");
    const bool was_logged_in = logged_in(login);
    const protocol::dialect_row* const spoken = &dialect.row();
    const request_limit limit = limit_now(server.config, was_logged_in, accepted_at);
    std::string_view request;
    if (!next_request(conn, buffer.bytes, limit, was_logged_in, dialect.speaks(), request)) return;
    trace_request(request);
    std::string_view parameters;
    if (!next_parameters(conn, parameter_bytes, dialect.speaks(), request[0], limit,
                         was_logged_in, parameters))
      return;
    request_state state{login, conn, server, dialect, on_login ? &on_login : nullptr,
                        parameters, checker};
    if (!was_logged_in && find_command(request[0]))
      limit_replies(conn, limit, server.config.stall_timeout);
    const int failed_before = login.failed_checks;
    const std::optional<outcome> answered = serve_request(state, request);
    if (!answered) continue;
    const outcome& result = *answered;
    if (login.failed_checks != failed_before && on_failed_check) on_failed_check();
    if (!was_logged_in && logged_in(login)) unlimit_replies(conn, server.config.stall_timeout);
    // The password does not stay behind once its request is served: not in the request,
    // nor in the rest of the buffer, where the receive that brought the 'u' before it may
    // have put another copy (the connection wipes its own read-ahead).
    if (request[0] == 'p') buffer.wipe();
    if (spoken != &dialect.row()) trace_dialect(dialect.row(), peer);
    wait_seconds(result.delay);
    const bool go_on = conclude(conn, dialect.speaks(), result);
    if (!still_in_step(conn, server.config, login, go_on, was_logged_in, limit, peer)) return;
  }
}

}  // namespace fsrv::server
