#include "client/login_dialogue.h"

#include <poll.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>

#include "client/input.h"
#include "client/output.h"
#include "client/request.h"
#include "protocol/dialects.h"
#include "protocol/reasons.h"
#include "protocol/tokens.h"

namespace fsrv::client {

namespace {

constexpr int tries = 3;

// A password that no account can have (a space ends the password field of every account
// line): sending it turns the server back to expecting a user name.
constexpr char impossible_password[] = " ";

using request_builder = std::function<std::size_t(std::span<char>, std::string_view)>;
// Where a try's answers come from: the input, or the credentials of a run of commands.
using answer_source = std::function<typed()>;

// What one try came to.
enum class try_result { logged_in, refused, busy, end_of_input, lost, malformed };
struct try_outcome {
  // Not explicit: a try returns what it came to as it is.
  // cppcheck-suppress noExplicitConstructor
  try_outcome(try_result r, std::string what = {}) : result(r), malformed(std::move(what)) {}
  try_result result;
  std::string malformed;  // what was wrong with a malformed answer
};

// Reads one answer and builds its 50-byte request in the message buffer. Returns the
// request size, 0 when the answer does not fit a request and is refused, nullopt at end
// of input. The answer read is wiped once built in (it may be a password).
std::optional<std::size_t> build_answer(client_context& context, const char* what,
                                        const request_builder& build, const answer_source& read) {
  typed answer = read();
  if (!answer) return std::nullopt;
  const std::size_t size = build(std::span<char>(context.session.message), *answer);
  explicit_bzero(answer.text.data(), answer.text.size());
  if (size == 0)
    context.out.say("\nThe %s is refused: at most %zu characters, no NUL byte !!\n", what,
                    protocol::max_login_text);
  return size;
}

// What one answer of the login came to, and what stands for it in the dialogue: the
// reply as it came in a plain session; in one that took an offer, "<SUC>" for an
// acceptance and the refused line for a refusal.
struct login_answer {
  request_outcome outcome = request_outcome::lost;
  std::string shown;
  bool busy = false;  // turned away because the server is busy: worth trying again later
  std::string malformed = {};  // what was wrong with a malformed answer
};

// The answer of a session that took an offer as the login shows it. turned_away: it came
// right behind the acceptance of the offer, which the server took only to say why it closes.
login_answer login_answer_of(const request_result& answer, const protocol::reply& r,
                             bool turned_away = false) {
  switch (answer.outcome) {
    case request_outcome::accepted:
      return {answer.outcome, r.raw};
    case request_outcome::refused:
      return {answer.outcome, refused_line(*answer.refusal),
              turned_away && answer.refusal->code == protocol::reason_code::busy};
    case request_outcome::lost:
    case request_outcome::malformed:
      break;
  }
  return {answer.outcome, {}, false, answer.malformed};
}

// Whether bytes have come that nothing was asked for yet: a server of ours that turns the
// client away takes the offer only to say why, its refusal right behind the acceptance.
bool answer_waiting(const client_context& context) {
  if (context.session.conn.read_ahead() > 0) return true;
  pollfd ready{context.session.conn.fd(), POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

// Whether the server has taken an offer: the session speaks another dialect than plain.
bool negotiated(const client_context& context) {
  return context.session.dialect->name() != protocol::plain_dialect().name;
}

// Whether reply is the server taking the dialect that request offered (or, once one is
// taken, the same dialect's token again); the row of that dialect, or nullptr.
const protocol::dialect_row* taken_offer(const client_context& context, std::string_view request,
                                         std::string_view reply) {
  const protocol::dialect_row* row = protocol::dialect_offering(reply);
  if (row == nullptr || row->make_client == nullptr) return nullptr;
  if (negotiated(context)) return row->name == context.session.dialect->name() ? row : nullptr;
  return protocol::offered_token(request) == row->offer ? row : nullptr;
}

// Sends the request in the message buffer and reads its answer. A 'u' that offered a
// dialect may be answered with its token, which makes the session speak it (and so may
// any 'u' of a session that speaks it already).
login_answer exchange(client_context& context, std::size_t size) {
  const std::string_view request(context.session.message, size);
  if (!context.session.conn.send_all(request)) return {};
  const protocol::reply r = context.session.conn.read_reply();
  if (r.kind == protocol::reply_kind::lost) return {};
  if (const protocol::dialect_row* row =
          taken_offer(context, request, std::string_view(r.raw, protocol::token_size))) {
    if (!negotiated(context)) context.session.dialect = row->make_client();
    if (answer_waiting(context)) {
      const protocol::reply next = context.session.conn.read_reply();
      return login_answer_of(answer_of(context, next), next, true);
    }
    return {request_outcome::accepted, std::string(protocol::token_suc.substr(0, 5))};
  }
  // The plain login: "<SUC>" or a refusal, whatever the other reply says.
  if (!negotiated(context))
    return {r.kind == protocol::reply_kind::suc ? request_outcome::accepted
                                                : request_outcome::refused,
            r.raw};
  return login_answer_of(answer_of(context, r), r);
}

// How a try goes on after an answer that was not an acceptance.
try_outcome after(const login_answer& a) {
  if (a.busy) return try_result::busy;
  switch (a.outcome) {
    case request_outcome::lost: return try_result::lost;
    case request_outcome::malformed: return {try_result::malformed, a.malformed};
    case request_outcome::accepted:
    case request_outcome::refused:
      break;
  }
  return try_result::refused;
}

// One try: user name, then password.
try_outcome try_login(client_context& context, const answer_source& user,
                     const answer_source& password) {
  context.out.say("\n\nPlease enter the UserName - ");
  // The newest dialect the client speaks is the one it offers.
  const protocol::dialect_row* offered =
      context.settings.offer_extension ? protocol::newest_client_dialect() : nullptr;
  const request_builder build_user = [offered](std::span<char> buf, std::string_view name) {
    return offered ? protocol::build_offering_user_request(buf, name, offered->offer)
                   : protocol::build_user_request(buf, name);
  };
  const std::optional<std::size_t> user_size =
      build_answer(context, "UserName", build_user, user);
  if (!user_size) return try_result::end_of_input;
  if (*user_size == 0) return try_result::refused;
  const login_answer user_answer = exchange(context, *user_size);
  if (user_answer.outcome == request_outcome::lost ||
      user_answer.outcome == request_outcome::malformed)
    return after(user_answer);
  context.out.say("%s\n", user_answer.shown.c_str());
  if (user_answer.outcome != request_outcome::accepted) return after(user_answer);
  context.out.say("\n\nPlease enter the Password - ");
  const std::optional<std::size_t> password_size =
      build_answer(context, "Password", protocol::build_password_request, password);
  if (!password_size) return try_result::end_of_input;
  if (*password_size == 0) {
    // The server holds the user name and waits for its password: a failed one sends it
    // back to the start, ready for the next try.
    const std::size_t size =
        protocol::build_password_request(context.session.message, impossible_password);
    return after(exchange(context, size));
  }
  const login_answer password_answer = exchange(context, *password_size);
  // The request held the password.
  explicit_bzero(context.session.message, sizeof context.session.message);
  if (password_answer.outcome == request_outcome::lost ||
      password_answer.outcome == request_outcome::malformed)
    return after(password_answer);
  context.out.say("%s", password_answer.shown.c_str());
  return password_answer.outcome == request_outcome::accepted ? try_result::logged_in
                                                              : after(password_answer);
}

}  // namespace

std::optional<session_ending> login_dialogue(client_context& context) {
  for (int i = 0; i < tries; ++i) {
    const try_outcome tried = try_login(context, [] { return read_line(); }, read_secret_line);
    switch (tried.result) {
      case try_result::logged_in:
        return std::nullopt;
      case try_result::end_of_input:
        return session_end::end_of_input;
      case try_result::lost:
        return session_end::connection_lost;
      case try_result::malformed:
        return session_ending(session_end::malformed_answer, tried.malformed);
      case try_result::busy:
        return session_end::server_busy;
      case try_result::refused:
        context.out.say("\nInvalid UserName or Password !!\n");
        break;
    }
  }
  return session_end::login_failed;
}

login_outcome log_in(client_context& context, std::string_view user, std::string_view password) {
  const auto given = [](std::string_view text) {
    return [text] { return typed{input_status::text, std::string(text)}; };
  };
  const try_outcome tried = try_login(context, given(user), given(password));
  switch (tried.result) {
    case try_result::logged_in: return {login_result::logged_in};
    case try_result::refused: return {login_result::refused};
    case try_result::busy: return {login_result::busy};
    case try_result::malformed: return {login_result::malformed, tried.malformed};
    case try_result::end_of_input:
    case try_result::lost: break;
  }
  return {login_result::lost};
}

}  // namespace fsrv::client
