#include "server/http/logins.h"

#include <array>
#include <cstring>
#include <ctime>
#include <span>
#include <string>

#include "base/sha256.h"
#include "protocol/reasons.h"
#include "server/http/credentials.h"
#include "server/http/page.h"
#include "server/http/url_text.h"
#include "server/login.h"
#include "server/output.h"

namespace fsrv::server::http {

using protocol::reason_code;

namespace {

constexpr std::string_view cookie_name = "fsrv_session";
constexpr std::int64_t cookie_lifetime = std::int64_t{12} * 60 * 60;  // seconds
constexpr std::size_t form_limit = 4096;
constexpr const char* basic_challenge = R"(Basic realm="fsrv", charset="UTF-8")";

// The value of the session cookie among the request's cookies.
std::optional<std::string_view> session_cookie(const exchange& ex) {
  const auto cookies = ex.reader.field("Cookie");
  if (!cookies) return std::nullopt;
  std::string_view rest = *cookies;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(';'), rest.size());
    std::string_view pair = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.starts_with(cookie_name) && pair.size() > cookie_name.size() &&
        pair[cookie_name.size()] == '=')
      return pair.substr(cookie_name.size() + 1);
  }
  return std::nullopt;
}

// A user name as the trace shows it: a refused login may give none at all, which the
// trace still shows as no user.
std::string user_shown(std::string_view user) { return user.empty() ? "-" : shown(user); }

void note_login(exchange& ex, const requester& who) {
  ex.user_shown = who.user;
  if (!ex.logged_in_once) {
    ex.logged_in_once = true;
    if (ex.hooks.logged_in) ex.hooks.logged_in();
  }
}

// Checks user and password with the login checker: the access right granted, or 0. A
// failed check counts, is told to whoever counts them, and waits FAILED_LOGIN_DELAY
// before its answer, known user or not.
char check_password(exchange& ex, const std::string& user, std::string& password) {
  std::array<char, field_capacity + 1> held{};
  char right = 0;
  if (user.size() <= field_capacity && password.size() <= field_capacity &&
      user.find('\0') == std::string::npos) {
    password.copy(held.data(), password.size());
    right = ex.checker.check(user.c_str(), std::span<char>(held)).granted();
  }
  explicit_bzero(password.data(), password.size());
  explicit_bzero(held.data(), held.size());
  if (right != 0) return right;
  ++ex.failed_checks;
  if (ex.hooks.failed_check) ex.hooks.failed_check();
  wait_seconds(ex.server.config.failed_login_delay);
  return 0;
}

bool too_many_failures(const exchange& ex) { return ex.failed_checks >= max_failed_checks; }

// What a session cookie binds: the fingerprint of the user's line and whether that line
// makes a special user, so that a cookie tells the right it was made with, and holds only
// while the line is the same. nullopt when no digest could be made.
std::optional<line_fingerprint> bound_fingerprint(const line_fingerprint& line, bool special) {
  std::optional<base::sha256> digest = base::sha256::start();
  if (!digest) return std::nullopt;
  const char mark = special ? 's' : '-';
  if (!digest->update(line) || !digest->update(&mark, 1)) return std::nullopt;
  return digest->finish();
}

// Reads the rest of a small body (a form) into text; false when it does not come whole
// or is larger than limit.
bool read_small_body(exchange& ex, std::string& text, std::size_t limit) {
  if (ex.reader.done()) return true;
  std::array<char, 4096> block{};
  for (int rounds = 0; rounds < 1 << 20; ++rounds) {
    ex.reader.body_into(block.data(), block.size());
    const std::string_view pending = ex.in.pending();
    if (!pending.empty()) {
      const request_reader::fed fed = ex.reader.feed(pending.data(), pending.size());
      ex.in.consume(fed.used);
      if (fed.error != read_error::none) return false;
      text.append(block.data(), ex.reader.body_got());
      explicit_bzero(block.data(), block.size());
      if (text.size() > limit) return false;
      if (ex.reader.done()) return true;
      if (fed.used > 0) continue;
    }
    std::size_t room = 0;
    char* at = ex.in.room(room);
    const ssize_t n = ex.conn.receive(at, room);
    if (n <= 0) return false;
    ex.in.grew(static_cast<std::size_t>(n));
  }
  return false;
}

std::string cookie_attributes(const exchange& ex) {
  return std::string("; HttpOnly; SameSite=Strict; Path=/") + (ex.conn.tls() ? "; Secure" : "");
}

}  // namespace

response not_logged_in(const exchange& ex) {
  response r;
  r.status = 401;
  r.content_type = "text/html; charset=utf-8";
  r.body = render_login_page("");
  // A browser's requests carry Sec-Fetch-Mode (curl and wget send none): a browser is
  // shown the login page, not challenged, since its Basic dialog would stand in front of
  // the page (a headless one never even shows the page).
  if (!ex.reader.field("Sec-Fetch-Mode")) r.fields.emplace_back("WWW-Authenticate", basic_challenge);
  r.reason = "not logged in";
  return r;
}

login_found find_login(exchange& ex) {
  if (const auto authorization = ex.reader.field("Authorization")) {
    std::optional<basic_credentials> given = parse_basic(*authorization);
    if (!given) {
      response r = refusal(401, "malformed Authorization", true);
      r.fields.emplace_back("WWW-Authenticate", basic_challenge);
      return {std::nullopt, r};
    }
    const char right = check_password(ex, given->user, given->password);
    if (right == 0) {
      response r = refusal(401, std::string(protocol::reason_phrase(reason_code::login_failed)),
                           too_many_failures(ex));
      r.fields.emplace_back("WWW-Authenticate", basic_challenge);
      ex.user_shown = user_shown(given->user);
      return {std::nullopt, r};
    }
    requester who{given->user, right == 's'};
    note_login(ex, who);
    return {who, std::nullopt};
  }
  if (const auto value = session_cookie(ex)) {
    const std::optional<cookie_claim> claim =
        verify_session_cookie(ex.key, *value, static_cast<std::int64_t>(std::time(nullptr)));
    if (claim) {
      const std::optional<line_fingerprint> now = ex.checker.line_fingerprint_of(claim->user);
      for (const bool special : {true, false}) {
        if (!now || bound_fingerprint(*now, special) != claim->fp) continue;
        requester who{claim->user, special};
        note_login(ex, who);
        return {who, std::nullopt};
      }
    }
  }
  return {};
}

reply log_in(exchange& ex) {
  std::string form;
  if (!read_small_body(ex, form, form_limit)) {
    explicit_bzero(form.data(), form.size());
    return {refusal(400, "malformed login form", true)};
  }
  std::string user = form_field(form, "user").value_or("");
  std::string password = form_field(form, "password").value_or("");
  explicit_bzero(form.data(), form.size());
  const char right = check_password(ex, user, password);
  if (right == 0) {
    const std::string words(protocol::reason_phrase(reason_code::login_failed));
    response r;
    r.status = 401;
    r.content_type = "text/html; charset=utf-8";
    r.body = render_login_page(words);
    r.fields.emplace_back("X-Fsrv-Reason", words);
    r.reason = words;
    r.close = too_many_failures(ex);
    ex.user_shown = user_shown(user);
    return {r};
  }
  const std::optional<line_fingerprint> line = ex.checker.line_fingerprint_of(user);
  const std::optional<line_fingerprint> fp = line ? bound_fingerprint(*line, right == 's') : std::nullopt;
  const std::int64_t expires = static_cast<std::int64_t>(std::time(nullptr)) + cookie_lifetime;
  const std::string cookie = fp ? make_session_cookie(ex.key, user, expires, *fp) : std::string();
  if (cookie.empty()) return {refusal(500, "the login could not be made")};
  note_login(ex, {user, right == 's'});
  response r;
  r.status = 303;
  r.fields.emplace_back("Location", "/");
  r.fields.emplace_back("Set-Cookie", std::string(cookie_name) + "=" +
                                          cookie +
                                          cookie_attributes(ex) + "; Max-Age=" + std::to_string(cookie_lifetime));
  return {r};
}

reply log_out(const exchange& ex) {
  response r;
  r.status = 303;
  r.fields.emplace_back("Location", "/");
  r.fields.emplace_back("Set-Cookie", std::string(cookie_name) + "=" + cookie_attributes(ex) + "; Max-Age=0");
  return {r};
}

}  // namespace fsrv::server::http
