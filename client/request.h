#pragma once

#include <cstddef>

#include "client/command_result.h"
#include "client/session.h"

namespace fsrv::client {

// What became of a request that expects a status reply.
enum class request_outcome { accepted, refused, lost };

// Sends the first size bytes of the message buffer and reads the six-byte status reply.
// "<ERR>" prints refusal_message and gives refused; any other reply is acceptance. A
// failed send or a reply that never came whole gives lost, which ends the session.
request_outcome send_request(client_context& context, std::size_t size,
                             const char* refusal_message);

// The result of a request that was not accepted: refused by the server, or the
// connection lost.
command_result result_of(request_outcome outcome);

}  // namespace fsrv::client
