#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "client/command_result.h"
#include "client/session.h"
#include "protocol/reasons.h"
#include "protocol/transfers.h"

namespace fsrv::client {

// What showing a listing came to: end empty when the menu goes on; the end of input, a
// lost connection or a malformed answer ends the session. refusal: the server refused
// the listing in a session that gives reasons, and why.
struct listing_result {
  std::optional<session_ending> end;
  std::optional<protocol::refusal> refusal;
};

// Shows the server's directory listing, then waits for Enter: the names as they come, or,
// where the dialect lists details, a line for each entry with its type, size and time, in
// columns.
listing_result show_listing(client_context& context);

// Where a listing goes as it arrives. names: the text of a plain listing as a terminal may
// show it (a control character or a byte of malformed UTF-8 in a name comes as '?', as ls
// shows it), each name ending with a newline, in pieces that may end within a name.
// entries: the entries of a listing with details, in batches as they arrive (what one
// frame held), so that what is held never grows with the listing.
struct listing_shower {
  std::function<void(const std::string& text)> names;
  std::function<void(std::span<const protocol::listing_entry> entries)> entries;
};

// Asks for the server's listing, with each entry's details where params ask and the
// dialect gives them, and hands it to show as it arrives.
command_result list_directory(client_context& context, const listing_shower& show,
                              const protocol::list_params& params);

}  // namespace fsrv::client
