#include "protocol/request_reader.h"

#include <algorithm>
#include <cerrno>

#include "protocol/requests.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

bool is_file_request(char letter) { return letter == 'r' || letter == 'w'; }

// Whether a request as framed ends at a bare "<EOC>", its NUL perhaps still to come.
bool ends_without_its_nul(std::string_view request) {
  const char letter = request[0];
  return (letter == 'l' || letter == 'q' || is_file_request(letter)) &&
         request.size() > eoc_text.size() && request.ends_with(eoc_text);
}

}  // namespace

std::optional<std::size_t> request_length(std::string_view bytes, framing how) {
  if (bytes.empty()) return std::nullopt;
  const char letter = bytes[0];
  if (letter == 'u' || letter == 'p') {
    if (bytes.size() < message_size) return std::nullopt;
    return message_size;
  }
  const bool short_request = letter == 'l' || letter == 'q';
  const bool file_request = is_file_request(letter);
  // A letter without a handler gets no reply: waiting for more of it would only hold the
  // connection, so it is what has come.
  if (!short_request && !file_request) return bytes.size();
  const std::size_t first_nul = bytes.find('\0', 1);
  if (short_request && first_nul != std::string_view::npos) return first_nul + 1;
  if (file_request) {
    std::size_t end = std::string_view::npos;
    if (first_nul != std::string_view::npos) end = bytes.find('\0', first_nul + 1);
    if (const std::size_t eoc = bytes.find(eoc_text, 1); eoc != std::string_view::npos)
      end = std::min(end, bytes.find('\0', eoc + eoc_text.size()));
    if (end != std::string_view::npos) return end + 1;
    if (how == framing::extended) return std::nullopt;
  }
  // The forms without their last NUL, taken as they stand when the bytes end there.
  if (bytes.size() > eoc_text.size() && bytes.ends_with(eoc_text)) return bytes.size();
  return std::nullopt;
}

read_request_result read_request(connection& conn, std::span<char> buf,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 framing how, std::chrono::milliseconds grace) {
  const std::size_t room = std::min(buf.size(), max_request_size);
  std::size_t have = 0;
  for (;;) {
    const std::optional<ssize_t> received =
        conn.receive_by(buf.data() + have, room - have, deadline);
    if (!received) return {read_status::timed_out, {}, 0};
    const ssize_t n = *received;
    if (n == 0) return {read_status::closed, {}, 0};
    if (n < 0) return {read_status::failed, {}, errno};
    have += static_cast<std::size_t>(n);
    const std::string_view got(buf.data(), have);
    if (std::optional<std::size_t> length = request_length(got, how)) {
      if (*length == have && have < room && ends_without_its_nul(got)) {
        // The wait ends with the next byte, or at the grace's end: whatever comes then
        // (nothing, the peer's close, another request) leaves the request as it stands.
        const auto until = std::chrono::steady_clock::now() + grace;
        const std::optional<ssize_t> next =
            conn.receive_by(buf.data() + have, 1, deadline ? std::min(*deadline, until) : until);
        if (next && *next == 1) {
          if (buf[have] == '\0')
            *length = ++have;
          else
            conn.unread(buf.data() + have, 1);
        }
      }
      conn.unread(buf.data() + *length, have - *length);
      return {read_status::request, std::string_view(buf.data(), *length), 0};
    }
    if (have == room) return {read_status::overrun, got, 0};
  }
}

read_request_result read_block(connection& conn, std::span<char> buf,
                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::size_t have = 0;
  // Asks for no more than is missing, so there is nothing to put back. An empty buf succeeds
  // without a receive.
  while (have < buf.size()) {
    const std::optional<ssize_t> received =
        conn.receive_by(buf.data() + have, buf.size() - have, deadline);
    if (!received) return {read_status::timed_out, {}, 0};
    const ssize_t n = *received;
    if (n == 0) return {read_status::closed, {}, 0};
    if (n < 0) return {read_status::failed, {}, errno};
    have += static_cast<std::size_t>(n);
  }
  return {read_status::request, std::string_view(buf.data(), buf.size()), 0};
}

}  // namespace fsrv::protocol
