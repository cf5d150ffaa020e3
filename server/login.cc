#include "server/login.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>

#include "protocol/dialects.h"
#include "protocol/tokens.h"
#include "server/output.h"
#include "server/password_checker.h"

namespace fsrv::server {

namespace {

enum class copy_result { copied, kept, too_long };

// A 'u' or 'p' field: nullopt keeps the field as it was. A text over the field's
// capacity is refused, never cut: a cut password would match a shorter one.
copy_result copy_field(char (&field)[field_capacity + 1], std::optional<std::string_view> text) {
  if (!text) return copy_result::kept;
  if (text->size() > field_capacity) return copy_result::too_long;
  std::memset(field, 0, sizeof field);
  text->copy(field, text->size());  // an empty text may have no data pointer at all
  return copy_result::copied;
}

}  // namespace

void wait_seconds(unsigned seconds) {
  if (seconds == 0) return;
  timespec until{};
  ::clock_gettime(CLOCK_MONOTONIC, &until);
  until.tv_sec += static_cast<time_t>(seconds);
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
  }
}

outcome handle_user(request_state& state, std::optional<std::string_view> name,
                    std::string_view offered) {
  using protocol::reason_code;
  login_record& login = state.login;
  if (login.auth_level != auth_level::none)
    return refused({reason_code::bad_request, "user name out of order"},
                   "Cant supply username at this point....");
  if (copy_field(login.user_name, name) == copy_result::too_long)
    return refused({reason_code::name_too_long,
                    trace_text("user name longer than %zu characters", field_capacity)},
                   trace_text("\nUser name longer than %zu characters....\n", field_capacity));
  // Only an accepted 'u' takes the offer: a refusal before it is a plain "<ERR>", as a
  // server that speaks only the plain protocol would answer. A session keeps what it
  // chose once: a later 'u' comes only after a failed check, within the same session.
  if (const protocol::dialect_row* row = protocol::dialect_offering(offered);
      row && state.server.config.extensions && &state.dialect.row() == &protocol::plain_dialect())
    state.dialect.choose(*row);
  state.conn.send_all(state.dialect.speaks().login_answer());
  login.auth_level = auth_level::user_given;
  return served();
}

outcome handle_password(request_state& state, std::optional<std::string_view> password) {
  login_record& login = state.login;
  using protocol::reason_code;
  if (login.auth_level != auth_level::user_given)
    return refused({reason_code::bad_request, "password out of order"},
                   "Password Mismatch OR Cant supply Password at this point....");
  // Refused like a failed check: the client starts again with 'u'.
  if (copy_field(login.password, password) == copy_result::too_long) {
    login.access_right = 0;
    login.auth_level = auth_level::none;
    return refused({reason_code::login_failed,
                    trace_text("password longer than %zu characters", field_capacity)},
                   trace_text("\nPassword longer than %zu characters....\n", field_capacity));
  }
  trace("\ncalling verify_user....\n");
  file_checker in_process(state.server.config.password_file);
  password_checker* checker = state.checker ? state.checker : &in_process;
  const credential_check check = checker->check(login.user_name, login.password);
  trace_check(check, state.server.config.password_file);
  login.access_right = check.granted();
  if (login.access_right == 0) {
    login.auth_level = auth_level::none;
    ++login.failed_checks;
    // Every failed check waits alike, known user or not, before its "<ERR>": the guesser's
    // next try on this connection comes no sooner. A check that could not be made is the
    // server's fault, and said so; it counts and waits all the same, so that nothing a
    // client does makes guesses come faster.
    outcome failed = refused(check.status == check_status::no_answer ? reason_code::internal
                                                                     : reason_code::login_failed,
                             "\nverify_user failed....\n");
    failed.delay = state.server.config.failed_login_delay;
    return failed;
  }
  trace("\nverify_user verified....\n");
  login.auth_level = auth_level::logged_in;
  // Whoever counts the sessions that have not logged in knows before the client does.
  if (state.on_login) (*state.on_login)();
  state.conn.send_all(protocol::token_suc);
  return served();
}

}  // namespace fsrv::server
