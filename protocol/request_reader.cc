#include "protocol/request_reader.h"

#include <algorithm>
#include <cerrno>

#include "protocol/requests.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

std::optional<std::size_t> request_length(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  if (bytes[0] == 'u' || bytes[0] == 'p') {
    if (bytes.size() < message_size) return std::nullopt;
    return message_size;
  }
  const std::size_t end = bytes.find(token_eoc, 1);
  if (end == std::string_view::npos) return std::nullopt;
  return end + token_eoc.size();
}

read_request_result read_request(connection& conn, std::span<char> buf,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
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
    if (const std::optional<std::size_t> length = request_length(got)) {
      conn.unread(buf.data() + *length, have - *length);
      return {read_status::request, got.substr(0, *length), 0};
    }
    if (have == room) return {read_status::overrun, got, 0};
  }
}

}  // namespace fsrv::protocol
