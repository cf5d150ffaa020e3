#include "server/http/routes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "base/io.h"
#include "base/sha256.h"
#include "base/text.h"
#include "protocol/extended.h"
#include "protocol/sized_stream.h"
#include "server/http/json_text.h"
#include "server/http/page.h"
#include "server/http/url_text.h"
#include "server/login.h"
#include "server/output.h"
#include "server/servable.h"

namespace fsrv::server::http {

namespace {

using protocol::reason_code;

constexpr std::string_view cookie_name = "fsrv_session";
constexpr std::int64_t cookie_lifetime = std::int64_t{12} * 60 * 60;  // seconds
constexpr std::size_t form_limit = 4096;
constexpr std::size_t longest_name = 255;  // NAME_MAX
constexpr const char* basic_challenge = R"(Basic realm="fsrv", charset="UTF-8")";

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The HTTP status that tells what the tree's reason code says.
unsigned status_of(reason_code code) {
  switch (code) {
    case reason_code::not_found:
    case reason_code::outside:
    case reason_code::protected_file:
      return 404;
    case reason_code::permission:
    case reason_code::not_special:
      return 403;
    case reason_code::not_regular:
    case reason_code::invalid_name:
      return 409;
    case reason_code::name_too_long:
      return 414;
    case reason_code::no_space:
      return 507;
    case reason_code::too_large:
      return 413;
    case reason_code::not_logged_in:
    case reason_code::login_failed:
      return 401;
    case reason_code::bad_request:
      return 400;
    default:
      return 500;
  }
}

response refusal_of(reason_code code, std::string_view name) {
  // A protected file is no file to a client: it is told what a missing one gets.
  if (code == reason_code::protected_file || code == reason_code::outside) code = reason_code::not_found;
  std::string words(protocol::reason_phrase(code));
  if (!name.empty()) words += ": " + shown(name);
  return refusal(status_of(code), std::move(words));
}

response not_logged_in() {
  response r;
  r.status = 401;
  r.content_type = "text/html; charset=utf-8";
  r.body = render_login_page("");
  r.fields.emplace_back("WWW-Authenticate", basic_challenge);
  r.reason = "not logged in";
  return r;
}

// Whether a state-changing request comes from another site: its Origin is not this
// server, or the browser says it is cross-site or same-site.
bool cross_site(const exchange& ex) {
  if (const auto site = ex.reader.field("Sec-Fetch-Site"))
    if (same_text_ignoring_case(*site, "cross-site") || same_text_ignoring_case(*site, "same-site"))
      return true;
  const auto origin = ex.reader.field("Origin");
  if (!origin) return false;
  const auto host = ex.reader.field("Host");
  if (!host) return true;
  const std::string scheme = ex.conn.tls() ? "https://" : "http://";
  return !same_text_ignoring_case(*origin, scheme + std::string(*host));
}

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

struct login_found {
  std::optional<requester> who;
  std::optional<response> refused;  // a login given and refused
};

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
      ex.user_shown = shown(given->user);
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

// The ETag of a file: its inode, size and modification time, so that any write makes
// another one.
std::string etag_of(const served_download& file) {
  struct stat st{};
  ::fstat(file.fd(), &st);
  char text[80];
  std::snprintf(text, sizeof text, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(file.size()),
                static_cast<unsigned long long>(file.mtime_ns()));
  return text;
}

// Whether the If-None-Match list names etag (or is "*"), compared weakly.
bool none_match_hits(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    const std::size_t end = std::min(list.find(','), list.size());
    std::string_view item = list.substr(0, end);
    list.remove_prefix(std::min(end + 1, list.size()));
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == "*" || item == etag) return true;
  }
  return false;
}

struct byte_range {
  std::uint64_t first = 0;
  std::uint64_t last = 0;  // inclusive
};

// A single "bytes=" range of a file of size: the range, nullopt for one that cannot be
// satisfied, and ignored (taken as the whole file) when it is no single range at all.
struct range_request {
  bool ignored = true;
  std::optional<byte_range> range;
};

std::optional<std::uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

range_request parse_range(std::string_view value, std::uint64_t size) {
  if (!value.starts_with("bytes=")) return {};
  value.remove_prefix(6);
  if (value.find(',') != std::string_view::npos) return {};  // several: the whole file
  const std::size_t dash = value.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view from = value.substr(0, dash);
  const std::string_view to = value.substr(dash + 1);
  if (from.empty()) {
    const std::optional<std::uint64_t> suffix = decimal(to);
    if (!suffix) return {};
    if (*suffix == 0 || size == 0) return {false, std::nullopt};
    return {false, byte_range{size - std::min(*suffix, size), size - 1}};
  }
  const std::optional<std::uint64_t> first = decimal(from);
  if (!first) return {};
  std::uint64_t last = size == 0 ? 0 : size - 1;
  if (!to.empty()) {
    const std::optional<std::uint64_t> given = decimal(to);
    if (!given || *given < *first) return {};
    last = std::min(last, *given);
  }
  if (*first >= size) return {false, std::nullopt};
  return {false, byte_range{*first, last}};
}

std::string disposition_of(std::string_view name) {
  // An ASCII fallback for old clients, the exact name in the extended form.
  std::string fallback;
  for (const char c : name)
    fallback += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? c : '_';
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + encoded_header_value(name);
}

reply download(exchange& ex, const std::string& name) {
  download_opening opening = open_for_download(ex.server, name.c_str());
  if (!opening.file) {
    reply out{refusal_of(reason_code_of(opening.refusal), name)};
    if (!opening.refusal.trace.empty()) trace("%s", opening.refusal.trace.c_str());
    return out;
  }
  served_download& file = *opening.file;
  const std::string etag = etag_of(file);
  const std::int64_t mtime = file.mtime_ns() / 1'000'000'000;
  response r;
  r.fields.emplace_back("ETag", etag);
  r.fields.emplace_back("Last-Modified", http_date(mtime));
  r.fields.emplace_back("Accept-Ranges", "bytes");
  bool not_modified = false;
  if (const auto list = ex.reader.field("If-None-Match"))
    not_modified = none_match_hits(*list, etag);
  else if (const auto since = ex.reader.field("If-Modified-Since"))
    if (const std::optional<std::int64_t> date = parse_http_date(*since)) not_modified = mtime <= *date;
  if (not_modified) {
    r.status = 304;
    return {r};
  }
  r.content_type = "application/octet-stream";
  r.fields.emplace_back("Content-Disposition", disposition_of(name));
  std::uint64_t offset = 0;
  std::uint64_t length = file.size();
  const auto range_field = ex.reader.field("Range");
  bool use_range = range_field.has_value();
  if (const auto if_range = ex.reader.field("If-Range"); use_range && if_range) {
    // Strong comparison for an ETag; a date must be the file's own exactly.
    if (if_range->starts_with("\""))
      use_range = *if_range == etag;
    else
      use_range = parse_http_date(*if_range) == std::optional<std::int64_t>(mtime);
  }
  if (use_range) {
    const range_request asked = parse_range(*range_field, file.size());
    if (!asked.ignored) {
      if (!asked.range) {
        response unsatisfiable = refusal(416, "range not satisfiable");
        unsatisfiable.fields.emplace_back("Content-Range", "bytes */" + std::to_string(file.size()));
        return {unsatisfiable};
      }
      offset = asked.range->first;
      length = asked.range->last - asked.range->first + 1;
      r.status = 206;
      r.fields.emplace_back("Content-Range", "bytes " + std::to_string(asked.range->first) + "-" +
                                                 std::to_string(asked.range->last) + "/" +
                                                 std::to_string(file.size()));
    }
  }
  r.length = length;
  return {r, file_part{std::move(file), offset, length}};
}

// Whether name (decoded once) could be a file's name of the served directory at all.
std::optional<response> refusal_of_name(const std::string& name) {
  if (name.empty()) return refusal(404, "no such file");
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      base::has_control_characters(name))
    return refusal(400, "not a file name: " + shown(name), true);
  if (name.size() > longest_name) return refusal(414, "file name too long");
  return std::nullopt;
}

// Receives the upload's body into file: what came before the head was taken first.
bool receive_body(exchange& ex, int fd, std::uint64_t& received, std::uint64_t& stored_limit_hit,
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
        stored_limit_hit = 1;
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
      errno = n == 0 ? ECONNRESET : errno;
      return false;
    }
    ex.in.grew(static_cast<std::size_t>(n));
  }
  return false;
}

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
  struct stat st{};
  const bool existed = ::fstatat(ex.server.tree.root.get(), name.c_str(), &st, 0) == 0;
  if (const auto none_match = ex.reader.field("If-None-Match"); none_match && *none_match == "*" && existed)
    return refuse(refusal(412, "the file exists: " + shown(name)));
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
  if (const auto expect = ex.reader.field("Expect")) {
    if (!same_text_ignoring_case(*expect, "100-continue")) {
      target.file->discard();
      return refuse(refusal(417, "unknown expectation"));
    }
    ex.conn.send_all(std::string_view("HTTP/1.1 100 Continue\r\n\r\n"));
  }
  base::atomic_file& file = *target.file;
  std::uint64_t received = 0;
  std::uint64_t limit_hit = 0;
  if (!receive_body(ex, file.fd(), received, limit_hit, ex.server.config.max_upload_size)) {
    const int error = errno;
    file.discard();
    reply out{limit_hit ? refusal(413, "larger than the server takes", true)
                        : refusal(error == ENOSPC || error == EFBIG || error == EDQUOT ? 507 : 400,
                                  "upload of " + shown(name) + " not stored: " + std::strerror(error), true)};
    out.received = received;
    return out;
  }
  if (!file.commit(ex.server.config.sync_uploads)) {
    const int error = errno;
    reply out{refusal(error == ENOSPC ? 507 : 500, "upload of " + shown(name) + " not stored: " + std::strerror(error))};
    out.received = received;
    return out;
  }
  response r;
  r.status = existed ? 204 : 201;
  if (!existed) r.fields.emplace_back("Location", "/" + encoded_segment(name));
  return {r, std::nullopt, received};
}

reply listing(exchange& ex, const requester& who) {
  served_listing dir(ex.server.tree.root.get());
  if (!dir.failure().empty()) {
    trace("%s", dir.failure().c_str());
    return {refusal(500, "the directory cannot be read")};
  }
  const protected_files never(ex.server);
  page_view view{who.user, who.special, {}};
  dir.for_each_file(never, [&view](const listed_file& f) {
    if (f.name == "." || f.name == "..") return true;  // no file to fetch
    view.entries.push_back({std::string(f.name), f.type, f.size, f.mtime});
    return true;
  });
  std::sort(view.entries.begin(), view.entries.end(),
            [](const page_entry& a, const page_entry& b) { return a.name < b.name; });
  response r;
  const auto accept = ex.reader.field("Accept");
  if (accept && accept->find("application/json") != std::string_view::npos) {
    r.content_type = "application/json";
    r.body = "[";
    for (const page_entry& e : view.entries) {
      if (r.body.size() > 1) r.body += ",";
      r.body += "{\"name\":";
      append_json_string(r.body, e.name);
      const char* type = e.type == '-' ? "file" : e.type == 'd' ? "dir" : e.type == 'l' ? "link" : "other";
      r.body += R"(,"type":")";
      r.body += type;
      r.body += R"(","size":)" + std::to_string(e.size);
      r.body += R"(,"mtime":)" + std::to_string(e.mtime) + "}";
    }
    r.body += "]\n";
  } else {
    r.content_type = "text/html; charset=utf-8";
    r.body = render_listing_page(view);
  }
  r.fields.emplace_back("Cache-Control", "no-store");
  r.fields.emplace_back("Vary", "Accept, Authorization, Cookie");
  return {r};
}

std::string cookie_attributes(const exchange& ex) {
  return std::string("; HttpOnly; SameSite=Strict; Path=/") + (ex.conn.tls() ? "; Secure" : "");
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
    ex.user_shown = shown(user);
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

response not_allowed(std::string_view allow) {
  response r = refusal(405, "method not allowed");
  r.fields.emplace_back("Allow", std::string(allow));
  return r;
}

// The server's own paths, beneath /.fsrv/.
reply own_route(exchange& ex, const std::string& what) {
  if (what == "login") {
    if (ex.method == "GET" || ex.method == "HEAD") {
      response r;
      r.content_type = "text/html; charset=utf-8";
      r.body = render_login_page("");
      return {r};
    }
    if (ex.method != "POST") return {not_allowed("GET, HEAD, POST")};
    if (cross_site(ex)) return {refusal(403, "a login from another site", true)};
    return log_in(ex);
  }
  if (what == "logout") {
    if (ex.method != "POST") return {not_allowed("POST")};
    if (cross_site(ex)) return {refusal(403, "a logout from another site", true)};
    return log_out(ex);
  }
  return {refusal(404, "no such file")};
}

}  // namespace

reply route_request(exchange& ex) {
  const std::optional<request_path> path = parse_target(ex.reader.target());
  if (!path) return {refusal(400, "not a path of this server", true)};
  const std::vector<std::string>& segments = path->segments;
  if (segments.size() == 2 && path->encoded.starts_with("/.fsrv/")) return own_route(ex, segments[1]);
  const bool is_root = segments.empty();
  if (!is_root && segments.size() != 1) return {refusal(404, "no such file")};
  const bool reads = ex.method == "GET" || ex.method == "HEAD";
  if (is_root && !reads) return {not_allowed("GET, HEAD")};
  if (!is_root && !reads && ex.method != "PUT") return {not_allowed("GET, HEAD, PUT")};
  if (ex.method == "PUT" && cross_site(ex)) return {refusal(403, "an upload from another site", true)};
  std::optional<std::string> name;
  if (!is_root) {
    name = segments[0];
    if (std::optional<response> bad = refusal_of_name(*name)) return {*bad};
  }
  const login_found login = find_login(ex);
  if (login.refused) return {*login.refused};
  if (!login.who) return {not_logged_in()};
  if (is_root) return listing(ex, *login.who);
  if (ex.method == "PUT") return upload(ex, *name, *login.who);
  return download(ex, *name);
}

}  // namespace fsrv::server::http
