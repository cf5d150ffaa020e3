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

namespace {

// Milliseconds left until deadline, never negative; -1 (for ever) without one.
int left_ms(std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  if (!deadline) return -1;
  const auto left = duration_cast<milliseconds>(*deadline - steady_clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 60 * 60 * 1000));
}

}  // namespace

read_request_result read_request(connection& conn, std::span<char> buf,
                                 std::optional<std::chrono::steady_clock::time_point> deadline) {
  const std::size_t room = std::min(buf.size(), max_request_size);
  std::size_t have = 0;
  for (;;) {
    switch (conn.wait_for_input(left_ms(deadline))) {
      case wait_status::ready:
        break;
      case wait_status::timed_out:
        return {read_status::timed_out, {}, 0};
      case wait_status::failed:
        return {read_status::failed, {}, errno};
    }
    const ssize_t n = conn.receive(buf.data() + have, room - have);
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
