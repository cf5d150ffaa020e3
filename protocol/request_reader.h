#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "protocol/connection.h"

namespace fsrv::protocol {

// The most a request may take, its end included: the server's receive buffer. A request
// the client sends is at most 50 bytes.
inline constexpr std::size_t max_request_size = 1024;

// How a session frames its requests. An extended session's 'r' and 'w' are followed at
// once by their parameter block, which must be read from the byte after the request's
// last NUL: there they never end at a bare "<EOC>", only at a NUL (which our client always
// sends after "<EOC>").
enum class framing { plain, extended };

// Where the first request in bytes (its letter at byte 0, the bytes received so far)
// ends, as soon as it is whole or can no longer become well formed:
// - 'u' and 'p': exactly 50 bytes;
// - 'l' and 'q': their first NUL;
// - 'r' and 'w': the first NUL after "<EOC>", or their second NUL, whichever comes
//   first;
// - 'l' and 'q', and in plain framing 'r' and 'w', also right after "<EOC>" when the
//   bytes end there (the forms without their last NUL);
// - any other letter: the bytes received so far.
// The end is past the byte that ends the request; nullopt while the request may still
// grow.
std::optional<std::size_t> request_length(std::string_view bytes, framing how = framing::plain);

// How long a request whose bytes end at a bare "<EOC>" waits for its NUL, which a peer
// that sends the request whole may still have on its way in a segment of its own: one
// that comes within it is the request's own, not a request of its own. Short, since a
// peer that sends the form without its NUL waits this long for every such request.
inline constexpr std::chrono::milliseconds eoc_nul_grace{200};

enum class read_status {
  request,    // one whole request
  closed,     // the peer closed before a whole request had come
  failed,     // a receive failed (error)
  timed_out,  // the deadline passed before a whole request had come
  overrun,    // max_request_size bytes and still no end: the connection is out of step
};

struct read_request_result {
  read_status status = read_status::closed;
  std::string_view request;  // request: the whole request, in the caller's buffer
  int error = 0;             // failed: errno of the receive
};

// Reads exactly one request into buf (max_request_size bytes or more), framed as how
// says, however the bytes come in: what follows it is left in the connection for the next
// reader, so no byte of one request becomes part of another. The whole request must have
// come by deadline (nullopt: no limit): however its bytes come, and over TLS whatever
// records without data come between them, the wait ends there. A request that ends at a
// bare "<EOC>" waits up to grace (not past the deadline) for its NUL.
read_request_result read_request(connection& conn, std::span<char> buf,
                                 std::optional<std::chrono::steady_clock::time_point> deadline,
                                 framing how = framing::plain,
                                 std::chrono::milliseconds grace = eoc_nul_grace);

// Reads exactly buf.size() bytes, the fixed block that follows a request in the same send
// (an extended 'r' or 'w' request's parameters), all of them by deadline: request when
// they came, into buf; what follows them stays in the connection. Never overrun.
read_request_result read_block(connection& conn, std::span<char> buf,
                               std::optional<std::chrono::steady_clock::time_point> deadline);

}  // namespace fsrv::protocol
