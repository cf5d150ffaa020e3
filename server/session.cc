#include "server/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "protocol/requests.h"
#include "protocol/tokens.h"
#include "server/download.h"
#include "server/listing.h"
#include "server/login.h"
#include "server/output.h"
#include "server/upload.h"

namespace fsrv::server {

namespace {

// The server receives every request into a buffer of this size.
constexpr std::size_t receive_buffer_size = 1024;

// 'q': a valid "q<EOC>" ends the session without a reply.
outcome handle_quit(bool well_formed) {
  return well_formed ? ended() : refused("Invalid Command Sequence....\n");
}

// Each command parses its request and hands the handler what it read.
using request_handler = outcome (*)(request_state& state, std::string_view request);

struct command {
  char letter;
  request_handler handler;
};

constexpr command commands[] = {
    {'u', [](request_state& s, std::string_view r) {
       return handle_user(s, protocol::parse_login_request(r));
     }},
    {'p', [](request_state& s, std::string_view r) {
       return handle_password(s, protocol::parse_login_request(r));
     }},
    {'l', [](request_state& s, std::string_view r) {
       return handle_list(s, protocol::is_short_request(r));
     }},
    {'q', [](request_state&, std::string_view r) {
       return handle_quit(protocol::is_short_request(r));
     }},
    {'r', [](request_state& s, std::string_view r) {
       return handle_read(s, protocol::parse_read_request(r));
     }},
    {'w', [](request_state& s, std::string_view r) {
       return handle_write(s, protocol::parse_write_request(r));
     }},
};

request_handler find_handler(char letter) {
  for (const command& c : commands)
    if (c.letter == letter) return c.handler;
  return nullptr;
}

void trace_request(std::string_view request) {
  // The password never reaches the trace: a 'p' request shows only its letter.
  const std::string_view shown =
      request[0] == 'p' ? request.substr(0, 1) : protocol::request_text(request, 0);
  trace("Message recieved: %.*s\n", static_cast<int>(shown.size()), shown.data());
}

// Carries out what became of a request; false when the session ends here.
bool conclude(protocol::connection& conn, const outcome& result) {
  if (!result.reason.empty()) trace("%s", result.reason.c_str());
  if (result.kind == outcome_kind::refused || result.kind == outcome_kind::drop)
    conn.send_all(protocol::token_err);
  return result.kind == outcome_kind::ok || result.kind == outcome_kind::refused;
}

// Waits for the next request within the time limit that holds now: the login limit,
// counted from the accept, until the client has logged in, then the idle limit. false,
// with the trace line that names the limit, when it has passed.
bool await_request(protocol::connection& conn, const server_config& config, bool logged_in_now,
                   std::chrono::steady_clock::time_point accepted_at) {
  using namespace std::chrono;
  const unsigned seconds = logged_in_now ? config.idle_timeout : config.login_timeout;
  if (seconds == 0) return true;
  const auto deadline = logged_in_now ? steady_clock::now() + std::chrono::seconds(seconds)
                                      : accepted_at + std::chrono::seconds(seconds);
  const auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
  if (conn.wait_for_input(static_cast<int>(std::max<long long>(left, 0))) !=
      protocol::wait_status::timed_out)
    return true;
  if (logged_in_now)
    trace("\nClosing the connection: no request for %u seconds\n", seconds);
  else
    trace("\nClosing the connection: not logged in within %u seconds\n", seconds);
  return false;
}

}  // namespace

outcome not_authenticated() { return refused("First you need to get authenticated....\n"); }

void serve_connection(protocol::connection conn, const server_context& server,
                      std::chrono::steady_clock::time_point accepted_at) {
  login_record login{};
  std::array<char, receive_buffer_size> receive_buffer{};
  for (;;) {
    receive_buffer[0] = '\0';
    trace("server - before recv %s\n", receive_buffer.data());
    if (!await_request(conn, server.config, logged_in(login), accepted_at)) return;
    const ssize_t n = conn.receive(receive_buffer.data(), receive_buffer.size());
    if (n <= 0) {
      if (n < 0) report_error("recv", errno);
      trace("Recv on client failed.....breaking out\n");
      return;
    }
    const std::string_view request(receive_buffer.data(), static_cast<std::size_t>(n));
    trace_request(request);
    const request_handler handler = find_handler(request[0]);
    if (!handler) continue;
    request_state state{login, conn, server};
    const outcome result = handler(state, request);
    // The password does not stay behind in the buffer once its request is served.
    if (request[0] == 'p') explicit_bzero(receive_buffer.data(), request.size());
    const bool go_on = conclude(conn, result);
    // A stream in which no byte moved for the stall limit ends the session.
    if (conn.stalled()) {
      trace("\nClosing the connection: no byte moved for %u seconds\n",
            server.config.stall_timeout);
      return;
    }
    if (!go_on) return;
    // A send that failed anywhere in the request: the client cannot be in step any more.
    if (conn.send_failed()) {
      conn.send_all(nullptr, 0);  // fails again at once, with the first failure's errno
      report_error("send", errno);
      return;
    }
  }
}

}  // namespace fsrv::server
