#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "base/unique_fd.h"
#include "server/handler.h"
#include "server/password_checker.h"

// A session's channel to the login checker: one end of a socket pair of packets
// (SOCK_SEQPACKET), so that a request and an answer are each one packet whose size the
// receiver sees. A request is the user name's length, the password's length (a byte
// each, at most field_capacity), then the name and the password; an answer is the check's
// status, its access right, its errno (4 bytes) and the bytes it read after the first
// (8 bytes), in the machine's own order: both ends run on one machine.
// A request for the fingerprint of a user's lines is a mark no check request starts with
// (a byte above field_capacity), the user name's length and the name; its answer is 1 and
// the fingerprint, or 0 and zeros when there is none: a size no check answer has.
namespace fsrv::server {

inline constexpr std::size_t request_packet_capacity = 2 + 2 * field_capacity;
inline constexpr std::size_t answer_packet_size = 14;
inline constexpr char fingerprint_request_mark = '\xff';
inline constexpr std::size_t fingerprint_answer_size = 1 + sizeof(line_fingerprint);

using answer_packet = std::array<char, answer_packet_size>;
using fingerprint_answer_packet = std::array<char, fingerprint_answer_size>;

// A request packet's fields, pointing into the packet.
struct check_request {
  std::string_view user_name;
  std::string_view password;
};

// The request for user_name and password (each at most field_capacity bytes) in out; its
// size, or 0 for a field that is too long.
std::size_t encode_request(std::array<char, request_packet_capacity>& out,
                           std::string_view user_name, std::string_view password);
// The fields of a packet that is one well-formed request; nullopt for anything else.
std::optional<check_request> decode_request(std::string_view packet);

answer_packet encode_answer(const credential_check& check);
// The check of a well-formed answer; nullopt for anything else.
std::optional<credential_check> decode_answer(std::string_view packet);

// The fingerprint request for user_name (at most field_capacity bytes) in out; its size,
// or 0 for a name that is too long.
std::size_t encode_fingerprint_request(std::array<char, request_packet_capacity>& out,
                                       std::string_view user_name);
// The user name of a packet that is one well-formed fingerprint request; nullopt for
// anything else.
std::optional<std::string_view> decode_fingerprint_request(std::string_view packet);

// The answer to a fingerprint request: the fingerprint, or none.
struct fingerprint_answer {
  std::optional<line_fingerprint> fingerprint;
};
fingerprint_answer_packet encode_fingerprint_answer(const fingerprint_answer& answer);
// The answer of a well-formed fingerprint answer packet; nullopt for anything else.
std::optional<fingerprint_answer> decode_fingerprint_answer(std::string_view packet);

// Whether a failed send or receive on a channel (or on the checker's control) means that
// the checker has ended: its end is shut (EPIPE), reset, or, once it is gone, refuses or
// is no longer connected.
bool checker_ended(int error);

// The session's side: each check is one request and its answer on the channel, the
// password and the packet that held it wiped as soon as it is sent. A check that gets no answer
// (the checker has ended, its answer does not come within timeout_ms, -1 for ever, or is
// not one) is check_status::no_answer, and the channel is closed: an answer that comes
// late must not be taken for the next request's.
class channel_checker final : public password_checker {
 public:
  channel_checker(base::unique_fd channel, int timeout_ms)
      : channel_(std::move(channel)), timeout_ms_(timeout_ms) {}
  credential_check check(const char* user_name, std::span<char> password) override;
  std::optional<line_fingerprint> line_fingerprint_of(std::string_view user_name) override;

 private:
  // Sends request, wiped as soon as it is sent, and receives its answer, of expected_size
  // bytes, into answer; false (the channel closed, the error in error) when it does not
  // come whole.
  bool ask(std::span<char> request, std::span<char> answer, std::size_t expected_size, int& error);

  base::unique_fd channel_;
  int timeout_ms_;
};

}  // namespace fsrv::server
