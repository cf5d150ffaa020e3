/*
 * Packs credential and fingerprint questions into small length-prefixed packets, unpacks them at
 * the other end, and carries one question and its answer at a time over a socket. The two public
 * questions of channel_checker encode a request, pass it to ask, and decode what comes back; each
 * decoder takes only a packet whose size fits its contents exactly. The channel is the shared
 * state: a failed send, a timeout or a malformed answer closes it, nothing here reopens it, and
 * later questions then fail at once.
 */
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

// The highest status decode_answer accepts: a status numbered above no_answer would be refused as
// malformed.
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

// Two length bytes, then both fields with no separator: "ann" and "pw" give 3, 2, "annpw", 7 bytes
// in all. A packet has at least 2 bytes, even with both fields empty, so 0 can stand for a field
// that is too long.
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
  // Through unsigned char, since a length above 127 would turn negative where char is signed.
  const auto user_size = static_cast<unsigned char>(packet[0]);
  const auto password_size = static_cast<unsigned char>(packet[1]);
  if (user_size > field_capacity || password_size > field_capacity ||
      packet.size() != 2U + user_size + password_size)
    return std::nullopt;
  return check_request{packet.substr(2, user_size), packet.substr(2U + user_size)};
}

std::size_t encode_fingerprint_request(std::array<char, request_packet_capacity>& out,
                                       std::string_view user_name) {
  if (user_name.size() > field_capacity) return 0;
  // The mark sits where encode_request puts the user name's length, so this byte tells the two
  // kinds of request apart only while the mark is no length a user name can have.
  out[0] = fingerprint_request_mark;
  out[1] = static_cast<char>(user_name.size());
  user_name.copy(out.data() + 2, user_name.size());
  return 2 + user_name.size();
}

// The name returned is a view into packet and lasts no longer than its bytes.
std::optional<std::string_view> decode_fingerprint_request(std::string_view packet) {
  if (packet.size() < 2 || packet[0] != fingerprint_request_mark) return std::nullopt;
  const auto user_size = static_cast<unsigned char>(packet[1]);
  if (user_size > field_capacity || packet.size() != 2U + user_size) return std::nullopt;
  return packet.substr(2);
}

fingerprint_answer_packet encode_fingerprint_answer(const fingerprint_answer& answer) {
  fingerprint_answer_packet out{};
  if (!answer.fingerprint) return out;
  out[0] = 1;
  std::memcpy(out.data() + 1, answer.fingerprint->data(), answer.fingerprint->size());
  return out;
}

// An outer nullopt means a malformed packet; an answer with an empty fingerprint is a valid
// "none".
std::optional<fingerprint_answer> decode_fingerprint_answer(std::string_view packet) {
  if (packet.size() != fingerprint_answer_size) return std::nullopt;
  const std::string_view rest = packet.substr(1);
  if (packet[0] == 0) {
    // None is all zeros: one form for each answer, as the encoder makes it.
    if (rest.find_first_not_of('\0') != std::string_view::npos) return std::nullopt;
    return fingerprint_answer{};
  }
  if (packet[0] != 1) return std::nullopt;
  line_fingerprint fingerprint{};
  std::memcpy(fingerprint.data(), rest.data(), fingerprint.size());
  return fingerprint_answer{fingerprint};
}

answer_packet encode_answer(const credential_check& check) {
  answer_packet out{};
  out[0] = static_cast<char>(check.status);
  out[1] = check.right;
  const auto error = static_cast<std::int32_t>(check.error);
  // Numbers travel in the host's own byte order and size, so both ends must agree on them. They
  // are copied bytewise because offsets 2 and 6 need not be aligned.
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

bool channel_checker::ask(std::span<char> request, std::span<char> answer,
                          std::size_t expected_size, int& error) {
  error = 0;
  if (!channel_) return false;
  const ssize_t sent = ::send(channel_.get(), request.data(), request.size(), MSG_NOSIGNAL);
  // Saved before a later call can change errno.
  const int send_error = errno;
  // Wiped whether or not the send worked, as the request may hold a password; the caller can't
  // send it again.
  explicit_bzero(request.data(), request.size());
  if (sent != static_cast<ssize_t>(request.size())) {
    error = send_error;
    channel_.reset();
    return false;
  }
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (timeout_ms_ >= 0)
    deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
  const int polled = base::wait_ready(channel_.get(), POLLIN, deadline);
  if (polled <= 0) {
    error = polled == 0 ? ETIMEDOUT : errno;
    // A late answer left in the channel would be read as the answer to the next question.
    channel_.reset();
    return false;
  }
  // With MSG_TRUNC a packet socket returns the packet's real length, so one longer than the buffer
  // fails the size comparison and isn't taken cut short.
  const ssize_t got = ::recv(channel_.get(), answer.data(), answer.size(), MSG_TRUNC);
  // A closed peer (0 bytes) or a wrong size leaves error at 0.
  if (got < 0) error = errno;
  if (got == static_cast<ssize_t>(expected_size)) return true;
  channel_.reset();
  return false;
}

// The password ends at its first NUL or at the end of the span. It is wiped from the caller's
// buffer as soon as it is copied, before any early return, so a retry needs it entered anew.
credential_check channel_checker::check(const char* user_name, std::span<char> password) {
  wiped_request request;
  const std::size_t size =
      encode_request(request.bytes, user_name,
                     std::string_view(password.data(), ::strnlen(password.data(), password.size())));
  explicit_bzero(password.data(), password.size());
  if (size == 0) return {check_status::no_match, 0, 0, 0};  // a session never has such fields
  if (!channel_) return no_answer(0);
  answer_packet answer{};
  int error = 0;
  const bool answered = ask({request.bytes.data(), size}, answer, answer.size(), error);
  const std::optional<credential_check> check =
      answered ? decode_answer(std::string_view(answer.data(), answer.size())) : std::nullopt;
  if (check) return *check;
  // Reached also with an answer of the right size but an unknown status, for which ask left the
  // channel open.
  channel_.reset();
  return no_answer(error);
}

// nullopt covers both a user without a fingerprint and a failed exchange; the caller can't tell
// which.
std::optional<line_fingerprint> channel_checker::line_fingerprint_of(std::string_view user_name) {
  std::array<char, request_packet_capacity> request{};
  const std::size_t size = encode_fingerprint_request(request, user_name);
  if (size == 0) return std::nullopt;  // no line can name such a user
  fingerprint_answer_packet packet{};
  int error = 0;
  if (!ask({request.data(), size}, packet, packet.size(), error)) return std::nullopt;
  std::optional<fingerprint_answer> answer =
      decode_fingerprint_answer(std::string_view(packet.data(), packet.size()));
  if (!answer) {
    channel_.reset();
    return std::nullopt;
  }
  return answer->fingerprint;
}

}  // namespace fsrv::server
