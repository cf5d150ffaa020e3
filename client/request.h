#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/command_result.h"
#include "client/session.h"
#include "protocol/client_dialect.h"
#include "protocol/connection.h"
#include "protocol/reasons.h"
#include "protocol/transfers.h"

namespace fsrv::client {

// What became of a request that expects a status reply, or of an answer the server
// sends after a transfer. malformed: an answer the session's dialect does not have,
// which ends the session.
using request_outcome = protocol::answer_kind;

struct request_result {
  request_result() = default;
  // Not explicit: a function returns its outcome as it is.
  // cppcheck-suppress noExplicitConstructor
  request_result(request_outcome o, std::optional<protocol::refusal> r = std::nullopt)
      : outcome(o), refusal(std::move(r)) {}

  request_outcome outcome = request_outcome::lost;
  // Refused where the dialect says why: the server's reason and its text.
  std::optional<protocol::refusal> refusal;
  // Malformed: what was wrong with the answer.
  std::string malformed;
};

// Sends the request and reads its answer as the session's dialect reads it. A refusal
// that says why prints its refused_line and a newline, one that does not (the plain
// "<ERR>") prints refusal_message. A failed send or an answer that never came whole
// gives lost, which ends the session.
request_result send_request(client_context& context, std::string_view request,
                            const char* refusal_message);
// The same for the first size bytes of the message buffer.
request_result send_request(client_context& context, std::size_t size,
                            const char* refusal_message);

// The answer whose six-byte reply r has been read, as the session's dialect reads it (and
// what follows it). Prints nothing.
request_result answer_of(client_context& context, const protocol::reply& r);

// The answer the dialect read at a transfer's end (a download's trailer, an upload's
// answer), with a refusal's refused_line and a newline printed.
request_result end_answer(client_context& context, protocol::client_answer a);

// "Refused: " and the refusal's text (its reason's phrase when it has none), as a
// terminal may show it.
std::string refused_line(const protocol::refusal& refusal);

// Receives exactly n bytes, the fixed part of a message; nullopt when the connection was
// lost first.
std::optional<std::string> receive_bytes(client_context& context, std::size_t n);

// A malformed answer, and what was wrong with it.
request_result malformed(std::string what);

// The result of a request, or of an answer after a transfer, that was not accepted:
// refused by the server (its exit status by the reason where the dialect gives one; the
// request itself refused when at_request), the connection lost, or a malformed answer.
command_result result_of(const request_result& r, bool at_request = true);

}  // namespace fsrv::client
