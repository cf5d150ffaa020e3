#include "server/checker_channel.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>

#include "base/io.h"

namespace fsrv::server {

namespace {

constexpr auto last_status = static_cast<std::uint8_t>(check_status::no_answer);

// Wipes what it holds when it goes.
struct wiped_request {
  std::array<char, request_packet_capacity> bytes{};
  wiped_request() = default;
  wiped_request(const wiped_request&) = delete;
  wiped_request& operator=(const wiped_request&) = delete;
  ~wiped_request() { explicit_bzero(bytes.data(), bytes.size()); }
};

// A checker that has ended has no error of its own to tell.
credential_check no_answer(int error) {
  return {check_status::no_answer, 0, checker_ended(error) ? 0 : error, 0};
}

}  // namespace

bool checker_ended(int error) {
  return error == EPIPE || error == ECONNRESET || error == ECONNREFUSED || error == ENOTCONN;
}

std::size_t encode_request(std::array<char, request_packet_capacity>& out,
                           std::string_view user_name, std::string_view password) {
  if (user_name.size() > field_capacity || password.size() > field_capacity) return 0;
  out[0] = static_cast<char>(user_name.size());
  out[1] = static_cast<char>(password.size());
  user_name.copy(out.data() + 2, user_name.size());
  password.copy(out.data() + 2 + user_name.size(), password.size());
  return 2 + user_name.size() + password.size();
}

std::optional<check_request> decode_request(std::string_view packet) {
  if (packet.size() < 2) return std::nullopt;
  const auto user_size = static_cast<unsigned char>(packet[0]);
  const auto password_size = static_cast<unsigned char>(packet[1]);
  if (user_size > field_capacity || password_size > field_capacity ||
      packet.size() != 2U + user_size + password_size)
    return std::nullopt;
  return check_request{packet.substr(2, user_size), packet.substr(2U + user_size)};
}

answer_packet encode_answer(const credential_check& check) {
  answer_packet out{};
  out[0] = static_cast<char>(check.status);
  out[1] = check.right;
  const auto error = static_cast<std::int32_t>(check.error);
  std::memcpy(out.data() + 2, &error, sizeof error);
  std::memcpy(out.data() + 6, &check.bytes_after_first, sizeof check.bytes_after_first);
  return out;
}

std::optional<credential_check> decode_answer(std::string_view packet) {
  if (packet.size() != answer_packet_size) return std::nullopt;
  const auto status = static_cast<std::uint8_t>(packet[0]);
  if (status > last_status) return std::nullopt;
  credential_check check{static_cast<check_status>(status), packet[1], 0, 0};
  std::int32_t error = 0;
  std::memcpy(&error, packet.data() + 2, sizeof error);
  check.error = error;
  std::memcpy(&check.bytes_after_first, packet.data() + 6, sizeof check.bytes_after_first);
  return check;
}

credential_check channel_checker::check(const char* user_name, std::span<char> password) {
  wiped_request request;
  const std::size_t size =
      encode_request(request.bytes, user_name,
                     std::string_view(password.data(), ::strnlen(password.data(), password.size())));
  explicit_bzero(password.data(), password.size());
  if (size == 0) return {check_status::no_match, 0, 0, 0};  // a session never has such fields
  if (!channel_) return no_answer(0);
  const ssize_t sent = ::send(channel_.get(), request.bytes.data(), size, MSG_NOSIGNAL);
  const int send_error = errno;
  explicit_bzero(request.bytes.data(), request.bytes.size());
  if (sent != static_cast<ssize_t>(size)) {
    channel_.reset();
    return no_answer(send_error);
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_ms_ >= 0)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  const int polled = base::wait_ready(channel_.get(), POLLIN, deadline);
  if (polled <= 0) {
    const int error = polled == 0 ? ETIMEDOUT : errno;
    channel_.reset();
    return no_answer(error);
  }
  answer_packet answer{};
  const ssize_t got = ::recv(channel_.get(), answer.data(), answer.size(), MSG_TRUNC);
  const int error = got < 0 ? errno : 0;
  const std::optional<credential_check> check =
      got == static_cast<ssize_t>(answer.size())
          ? decode_answer(std::string_view(answer.data(), answer.size()))
          : std::nullopt;
  if (check) return *check;
  channel_.reset();
  return no_answer(error);
}

}  // namespace fsrv::server
