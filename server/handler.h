#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/tls.h"
#include "protocol/connection.h"
#include "protocol/dialects.h"
#include "protocol/reasons.h"
#include "protocol/server_dialect.h"
#include "server/config.h"
#include "server/password_checker.h"
#include "server/served_tree.h"

// The contract every command handler sees: what it works with (the login record, the
// connection, the server) and the one outcome it returns. The session loop
// (server/session.h) alone has the session's dialect send the refusal, traces the reason
// and closes.
namespace fsrv::server {

// Capacity of the user name, password and file name fields of the login record.
inline constexpr std::size_t field_capacity = 29;

// How far the login of a connection has come.
enum class auth_level { none, user_given, logged_in };

// Who is logged in on a connection.
struct login_record {
  server::auth_level auth_level = auth_level::none;
  char user_name[field_capacity + 1] = {};
  char password[field_capacity + 1] = {};
  char access_right = 0;  // 's' marks a special user
  char file_name[field_capacity + 1] = {};
  int failed_checks = 0;  // password checks that found no access right
};

// What a session speaks: the plain protocol until an accepted 'u' takes the offer of
// another dialect (protocol/dialects.h), that one for the rest of the session.
class session_dialect {
 public:
  session_dialect() { choose(protocol::plain_dialect()); }
  const protocol::dialect_row& row() const { return *row_; }
  const protocol::server_dialect& speaks() const { return *object_; }
  void choose(const protocol::dialect_row& row) {
    row_ = &row;
    object_ = row.make_server();
  }

 private:
  const protocol::dialect_row* row_ = nullptr;
  std::unique_ptr<protocol::server_dialect> object_;
};

// Failed password checks after which the connection closes, as the client gives up.
inline constexpr int max_failed_checks = 3;

// What the server knows for its whole life: the settings, the tree it serves, and the
// TLS context when connections speak TLS.
struct server_context {
  server_config config;
  served_tree tree;
  base::tls_context tls{};
};

// What a handler works with: the session's login record, its connection, the server and
// the dialect the session speaks. A handler has the dialect send its own "<SUC>" and
// stream; everything else is serve_connection's.
struct request_state {
  login_record& login;
  protocol::connection& conn;
  const server_context& server;
  session_dialect& dialect;
  // Called once the client has logged in, before the "<SUC>" that tells it so (none: no
  // one is told).
  const std::function<void()>* on_login = nullptr;
  // The parameter block that came with the request, as long as the dialect says (not yet
  // parsed); empty when it has none.
  std::string_view parameters{};
  // Who checks the password of a 'p' (none: the password file is read in this process).
  password_checker* checker = nullptr;
};

enum class outcome_kind {
  ok,       // served; the next request follows
  refused,  // the refusal goes out and the reason into the trace; the next request follows
  drop,     // as refused, then the connection closes: a stream broke off after "<SUC>"
            // and the client cannot tell what follows from content
  quit,     // the connection closes without a reply: the client quit, or left mid-stream
};

// What became of one request. serve_connection alone has the refusal sent, traces the
// reason and closes the connection.
struct outcome {
  outcome_kind kind = outcome_kind::ok;
  std::string reason;  // why, when not ok: the trace text, written once (may be empty)
  // Seconds the answer waits (after a failed password check), once the request's bytes
  // are wiped: in the session's own process, so nobody else waits for it.
  unsigned delay = 0;
  // refused and drop: what the client is told, by a dialect that tells reasons (the plain
  // protocol's "<ERR>" tells none).
  protocol::refusal told{};
};

// What a client is told: the reason's phrase and, when given, what it concerns ("no such
// file: report.pdf", the name as the client sent it). The refusal cuts a text too long.
inline protocol::refusal telling(protocol::reason_code code, std::string_view about = {}) {
  std::string text(protocol::reason_phrase(code));
  if (!about.empty()) {
    text += ": ";
    text.append(about.substr(0, protocol::max_refusal_text));
  }
  return {code, std::move(text)};
}

inline outcome served() { return {}; }
inline outcome refused(protocol::refusal told, std::string reason = {}) {
  return {outcome_kind::refused, std::move(reason), 0, std::move(told)};
}
inline outcome refused(protocol::reason_code code, std::string reason = {}) {
  return refused(telling(code), std::move(reason));
}
inline outcome dropped(std::string reason) {
  return {outcome_kind::drop, std::move(reason), 0, telling(protocol::reason_code::internal)};
}
inline outcome ended(std::string reason = {}) { return {outcome_kind::quit, std::move(reason)}; }

inline bool logged_in(const login_record& login) { return login.auth_level == auth_level::logged_in; }

// The refusal of a parameter block the dialect could not read.
inline outcome malformed_parameters() {
  return refused({protocol::reason_code::bad_request, "malformed parameters"});
}

}  // namespace fsrv::server
