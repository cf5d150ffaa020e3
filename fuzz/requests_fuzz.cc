// The request parsers on arbitrary bytes, as the server may receive them: every view they
// return lies inside the request and ends where the framing says, the parsers agree with
// each other where the framing is shared, and whatever a builder makes of a text parses
// back to that text.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/request_reader.h"
#include "protocol/requests.h"

namespace protocol = fsrv::protocol;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "requests: %s\n", what);
  std::abort();
}

bool inside(std::string_view text, std::string_view request) {
  return text.empty() || (text.data() >= request.data() &&
                          text.data() + text.size() <= request.data() + request.size());
}

// A text from offset 2 on ends at a NUL or at the end of the request.
bool ends_as_text(std::string_view text, std::string_view request) {
  if (text.find('\0') != std::string_view::npos) return false;
  if (text.empty()) return true;
  if (text.data() != request.data() + 2) return false;
  const std::size_t end = 2 + text.size();
  return end == request.size() || request[end] == '\0';
}

void check_parsers(std::string_view request) {
  const bool spaced = request.size() >= 2 && request[1] == ' ';

  const std::optional<std::string_view> login = protocol::parse_login_request(request);
  check(login.has_value() == (request.size() >= 2 && request[1] != '\0'), "login: kept");
  if (login) {
    check(inside(*login, request), "login: view outside the request");
    check(ends_as_text(*login, request), "login: text does not end at its NUL");
  }

  check(protocol::is_short_request(request) == (protocol::request_text(request, 1) == "<EOC>"),
        "short: not the text after the letter");

  const protocol::parsed_file_request read = protocol::parse_read_request(request);
  check(inside(read.name, request), "read: view outside the request");
  check((read.status == protocol::file_request_status::no_space) == !spaced, "read: space");
  if (read.status != protocol::file_request_status::no_space) {
    check(ends_as_text(read.name, request), "read: name does not end at its NUL");
    const std::size_t eoc = 2 + read.name.size() + 1;
    const bool follows = eoc <= request.size() && request.substr(eoc).starts_with("<EOC>");
    check((read.status == protocol::file_request_status::ok) == follows, "read: <EOC>");
  }

  const protocol::parsed_file_request write = protocol::parse_write_request(request);
  check(inside(write.name, request), "write: view outside the request");
  check((write.status == protocol::file_request_status::no_space) == !spaced, "write: space");
  if (write.status == protocol::file_request_status::ok) {
    check(write.name.empty() || write.name.data() == request.data() + 2, "write: name start");
    check(write.name.find('\0') == std::string_view::npos, "write: NUL in the name");
    check(write.name.find("<EOC>") == std::string_view::npos, "write: <EOC> in the name");
    const std::size_t end = 2 + write.name.size();
    check(request[end] == '\0' || request.substr(end).starts_with("<EOC>"), "write: name end");
  }
  if (write.status == protocol::file_request_status::no_eoc)
    check(request.find("<EOC>", 2) == std::string_view::npos, "write: <EOC> missed");
  // The read framing is the stricter one: what it takes, write takes too, up to an
  // "<EOC>" inside the name.
  if (read.status == protocol::file_request_status::ok)
    check(write.status == protocol::file_request_status::ok &&
              write.name == read.name.substr(0, read.name.find("<EOC>")),
          "read and write disagree");
}

// Where a request ends, worked out byte by byte as the server's framing describes it.
std::optional<std::size_t> framing_model(std::string_view bytes, protocol::framing how) {
  if (bytes.empty()) return std::nullopt;
  const char letter = bytes[0];
  if (letter == 'u' || letter == 'p')
    return bytes.size() >= protocol::message_size ? std::optional(protocol::message_size)
                                                  : std::nullopt;
  const bool short_request = letter == 'l' || letter == 'q';
  if (!short_request && letter != 'r' && letter != 'w') return bytes.size();
  int nuls = 0;
  bool after_eoc = false;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    if (bytes[i] == '\0') {
      ++nuls;
      if (short_request || after_eoc || nuls == 2) return i + 1;
    }
    if (i >= 5 && bytes.substr(i - 4, 5) == "<EOC>") after_eoc = true;
  }
  // An extended 'r' or 'w' has its block right after it: never without its last NUL.
  if (how == protocol::framing::extended && !short_request) return std::nullopt;
  if (bytes.size() >= 6 && bytes.substr(bytes.size() - 5) == "<EOC>") return bytes.size();
  return std::nullopt;
}

// The framing: a request ends where the model says, also when fewer bytes have come; an
// extended one never ends earlier than a plain one, and where both end they agree.
void check_framing(std::string_view bytes) {
  for (const protocol::framing how : {protocol::framing::plain, protocol::framing::extended}) {
    const std::optional<std::size_t> length = protocol::request_length(bytes, how);
    check(length == framing_model(bytes, how), "framing: the end of a request");
    check(!length || (*length >= 1 && *length <= bytes.size()), "framing: outside the bytes");
    if (length && *length > 1) {
      const std::string_view fewer = bytes.substr(0, *length - 1);
      check(protocol::request_length(fewer, how) == framing_model(fewer, how),
            "framing: fewer bytes");
    }
  }
  const std::optional<std::size_t> extended =
      protocol::request_length(bytes, protocol::framing::extended);
  check(!extended || extended == protocol::request_length(bytes), "framing: the two disagree");
}

// Builds every request of text and parses it back.
void check_round_trips(std::string_view text) {
  char buf[protocol::message_size];
  const bool plain = text.find('\0') == std::string_view::npos;
  const auto login = [&](std::size_t (*build)(std::span<char>, std::string_view)) {
    const std::size_t n = build(buf, text);
    check((n != 0) == (plain && text.size() <= protocol::max_login_text), "login: refused");
    if (n == 0) return;
    check(n == protocol::message_size, "login: size");
    check(protocol::parse_login_request({buf, n}) == text, "login: round trip");
  };
  login(protocol::build_user_request);
  login(protocol::build_password_request);
  const auto file = [&](std::size_t (*build)(std::span<char>, std::string_view),
                        protocol::parsed_file_request (*parse)(std::string_view),
                        std::string_view expected) {
    const std::size_t n = build(buf, text);
    check((n != 0) == (plain && text.size() <= protocol::max_request_name), "file: refused");
    if (n == 0) return;
    check(n == text.size() + 9, "file: size");
    const protocol::parsed_file_request r = parse({buf, n});
    check(r.status == protocol::file_request_status::ok && r.name == expected, "file: round trip");
  };
  file(protocol::build_read_request, protocol::parse_read_request, text);
  // A name that holds "<EOC>" itself ends there for 'w', as the server has always read it.
  file(protocol::build_write_request, protocol::parse_write_request,
       text.substr(0, text.find("<EOC>")));
  for (auto build : {protocol::build_list_request, protocol::build_quit_request}) {
    const std::size_t n = build(buf);
    check(n == protocol::short_request_size && protocol::is_short_request({buf, n}),
          "short: round trip");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server receives at most 1024 bytes at once.
  const std::string_view request(reinterpret_cast<const char*>(data), size < 1024 ? size : 1024);
  check_parsers(request);
  check_framing(request);
  // The same bytes as a text the client types, from the second on.
  check_round_trips(request.substr(request.empty() ? 0 : 1));
  return 0;
}
