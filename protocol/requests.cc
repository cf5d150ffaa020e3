/*
 * Builds the client's requests in a caller's buffer and takes received ones apart. The public
 * builders only choose the letter; three helpers lay out the login, short and file forms,
 * returning the number of bytes to send, or 0 with the buffer untouched when something does not
 * fit. The parsers return views into the request they were given, so its buffer must outlive them.
 */
#include "protocol/requests.h"

#include <algorithm>
#include <cstring>

#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

std::size_t build_login_request(std::span<char> buf, char letter, std::string_view text) {
  if (buf.size() < message_size || text.size() > max_login_text ||
      text.find('\0') != std::string_view::npos)
    return 0;
  // The whole message is sent, so zeros must replace whatever the buffer held before.
  std::fill(buf.begin(), buf.begin() + message_size, '\0');
  buf[0] = letter;
  buf[1] = ' ';
  std::memcpy(buf.data() + 2, text.data(), text.size());
  return message_size;
}

std::size_t build_short_request(std::span<char> buf, char letter) {
  if (buf.size() < short_request_size) return 0;
  buf[0] = letter;
  std::memcpy(buf.data() + 1, token_eoc.data(), token_eoc.size());
  return short_request_size;
}

std::size_t build_file_request(std::span<char> buf, char letter, std::string_view name) {
  // Letter, space, the name's NUL and the six bytes of token_eoc make 9; the name "a" gives a
  // request of 10 bytes.
  const std::size_t size = name.size() + 9;
  if (name.size() > max_request_name || buf.size() < size ||
      name.find('\0') != std::string_view::npos)
    return 0;
  buf[0] = letter;
  buf[1] = ' ';
  std::memcpy(buf.data() + 2, name.data(), name.size());
  buf[2 + name.size()] = '\0';
  std::memcpy(buf.data() + 3 + name.size(), token_eoc.data(), token_eoc.size());
  return size;
}

}  // namespace

std::size_t build_user_request(std::span<char> buf, std::string_view name) {
  return build_login_request(buf, 'u', name);
}

std::size_t build_password_request(std::span<char> buf, std::string_view password) {
  return build_login_request(buf, 'p', password);
}

std::size_t build_list_request(std::span<char> buf) { return build_short_request(buf, 'l'); }

std::size_t build_quit_request(std::span<char> buf) { return build_short_request(buf, 'q'); }

std::size_t build_read_request(std::span<char> buf, std::string_view name) {
  return build_file_request(buf, 'r', name);
}

std::size_t build_write_request(std::span<char> buf, std::string_view name) {
  return build_file_request(buf, 'w', name);
}

std::string_view request_text(std::string_view request, std::size_t from) {
  // substr throws when it starts past the end, so a request that is too short yields empty text
  // instead. Without a NUL the text runs to the end.
  if (from >= request.size()) return {};
  const std::string_view rest = request.substr(from);
  return rest.substr(0, rest.find('\0'));
}

std::optional<std::string_view> parse_login_request(std::string_view request) {
  // Byte 1 may be anything but NUL, not just a space. An empty name or password gives an empty
  // view, not nullopt.
  if (request.size() < 2 || request[1] == '\0') return std::nullopt;
  return request_text(request, 2);
}

bool is_short_request(std::string_view request) { return request_text(request, 1) == eoc_text; }

parsed_file_request parse_read_request(std::string_view request) {
  if (request.size() < 2 || request[1] != ' ') return {file_request_status::no_space, {}};
  const std::string_view name = request_text(request, 2);
  // The name ends at its NUL, so "<EOC>" is looked for one byte past it.
  const std::size_t eoc = 2 + name.size() + 1;
  // Without a NUL after the name, eoc lies past the end: "r a" has 3 bytes and eoc is 4. The
  // comparison stops substr from throwing.
  const bool eoc_follows = eoc <= request.size() && request.substr(eoc).starts_with(eoc_text);
  return {eoc_follows ? file_request_status::ok : file_request_status::no_eoc, name};
}

parsed_file_request parse_write_request(std::string_view request) {
  if (request.size() < 2 || request[1] != ' ') return {file_request_status::no_space, {}};
  // Unlike parse_read_request, this looks for "<EOC>" first and needs no NUL before it: "w a<EOC>"
  // gives "a", where the same 'r' request is no_eoc. A name that holds "<EOC>" ends there.
  const std::size_t eoc = request.find(eoc_text, 2);
  if (eoc == std::string_view::npos) return {file_request_status::no_eoc, {}};
  const std::string_view name = request.substr(2, eoc - 2);
  return {file_request_status::ok, name.substr(0, name.find('\0'))};
}

}  // namespace fsrv::protocol
