#include "client/login_dialogue.h"

#include <optional>
#include <string>

#include "client/input.h"
#include "client/output.h"
#include "protocol/tokens.h"

namespace fsrv::client {

namespace {

constexpr int tries = 3;

// A password that no account can have (a space ends the password field of every account
// line): sending it turns the server back to expecting a user name.
constexpr char impossible_password[] = " ";

using request_builder = std::size_t (*)(std::span<char>, std::string_view);
using line_reader = std::optional<std::string> (*)();

// Reads one answer and builds its 50-byte request in the message buffer. Returns the
// request size, or 0 when the answer does not fit a request and is refused.
std::size_t build_answer(client_context& context, const char* what, request_builder build,
                         line_reader read) {
  const std::optional<std::string> answer = read();
  if (!answer) end_of_input(context, 255);
  const std::size_t size = build(std::span<char>(context.message), *answer);
  if (size == 0)
    say("\nThe %s is refused: at most %zu characters, no NUL byte !!\n", what, protocol::max_login_text);
  return size;
}

// Sends the request in the message buffer and reads its status reply.
protocol::reply exchange(client_context& context, std::size_t size) {
  if (!context.conn.send_all(context.message, size)) connection_lost(context);
  const protocol::reply r = context.conn.read_reply();
  if (r.kind == protocol::reply_kind::lost) connection_lost(context);
  return r;
}

// One try: user name, then password. true when the server accepted both.
bool try_login(client_context& context) {
  say("\n\nPlease enter the UserName - ");
  std::size_t size = build_answer(context, "UserName", protocol::build_user_request, read_line);
  if (size == 0) return false;
  const protocol::reply user_reply = exchange(context, size);
  say("%s\n", user_reply.raw);
  const bool user_accepted = user_reply.kind == protocol::reply_kind::suc;
  if (!user_accepted) return false;
  say("\n\nPlease enter the Password - ");
  size = build_answer(context, "Password", protocol::build_password_request, read_secret_line);
  if (size == 0) {
    // The server holds the user name and waits for its password: a failed one sends it
    // back to the start, ready for the next try.
    exchange(context, protocol::build_password_request(context.message, impossible_password));
    return false;
  }
  const protocol::reply password_reply = exchange(context, size);
  say("%s", password_reply.raw);
  return password_reply.kind == protocol::reply_kind::suc;
}

}  // namespace

bool login_dialogue(client_context& context) {
  for (int i = 0; i < tries; ++i) {
    if (try_login(context)) return true;
    say("\nInvalid UserName or Password !!\n");
  }
  return false;
}

}  // namespace fsrv::client
