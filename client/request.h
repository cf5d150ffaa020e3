#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/command_result.h"
#include "client/session.h"
#include "protocol/connection.h"
#include "protocol/extended.h"

namespace fsrv::client {

// What became of a request that expects a status reply, or of an answer the server
// sends after a transfer. malformed: in an extended session, an answer the protocol does
// not have, which ends the session.
enum class request_outcome { accepted, refused, lost, malformed };

struct request_result {
  request_result() = default;
  // Not explicit: a function returns its outcome as it is.
  // cppcheck-suppress noExplicitConstructor
  request_result(request_outcome o, std::optional<protocol::refusal> r = std::nullopt)
      : outcome(o), refusal(std::move(r)) {}

  request_outcome outcome = request_outcome::lost;
  // Refused in an extended session: the server's reason and its text.
  std::optional<protocol::refusal> refusal;
  // Malformed: what was wrong with the answer.
  std::string malformed;
};

// Sends the request and reads the six-byte status reply. In a plain session "<ERR>"
// prints refusal_message and gives refused, and any other reply is acceptance. In an
// extended session the answer is "<SUC>" (accepted) or a refusal, which prints its
// refused_line and a newline; anything else is malformed. A failed send or an answer
// that never came whole gives lost, which ends the session.
request_result send_request(client_context& context, std::string_view request,
                            const char* refusal_message);
// The same for the first size bytes of the message buffer.
request_result send_request(client_context& context, std::size_t size,
                            const char* refusal_message);

// An answer in the extended form whose first six bytes r have been read: "<SUC>",
// accepted; "<ERR>", refused, with the refusal that follows it read; anything else
// malformed. Prints nothing.
request_result extended_answer(client_context& context, const protocol::reply& r);

// Reads the next answer of an extended session (a download's trailer, an upload's
// answer) and prints a refusal's refused_line and a newline.
request_result read_answer(client_context& context);

// "Refused: " and the refusal's text (its reason's phrase when it has none), as a
// terminal may show it.
std::string refused_line(const protocol::refusal& refusal);

// Receives exactly n bytes, the fixed part of a message; nullopt when the connection was
// lost first.
std::optional<std::string> receive_bytes(client_context& context, std::size_t n);

// A malformed answer, and what was wrong with it.
request_result malformed(std::string what);

// The result of a request, or of an answer after a transfer, that was not accepted:
// refused by the server (its exit status by the reason in an extended session; the
// request itself refused when at_request), the connection lost, or a malformed answer.
command_result result_of(const request_result& r, bool at_request = true);

}  // namespace fsrv::client
