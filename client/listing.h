#pragma once

#include <optional>

#include "client/session.h"
#include "protocol/extended.h"

namespace fsrv::client {

// What showing a listing came to: end empty when the menu goes on; the end of input, a
// lost connection or a malformed answer ends the session. refusal: the server refused
// the listing in an extended session, and why.
struct listing_result {
  std::optional<session_end> end;
  std::optional<protocol::refusal> refusal;
};

// Shows the server's directory listing, then waits for Enter: in a plain session the
// names as they come, in an extended one a line for each entry with its type, size and
// time, in columns.
listing_result show_listing(client_context& context);

}  // namespace fsrv::client
