#pragma once

#include <functional>
#include <optional>
#include <string>

#include "client/command_result.h"
#include "client/session.h"

namespace fsrv::client {

// Shows the server's directory listing, then waits for Enter. nullopt when the menu goes
// on; the end of input or a lost connection ends the session.
std::optional<session_end> show_listing(client_context& context);

// Takes the text of a listing as it arrives, as a terminal may show it: a control
// character or a byte of malformed UTF-8 in a name comes as '?', as ls shows it, and each
// name ends with a newline. Pieces may end within a name.
using listing_shower = std::function<void(const std::string& text)>;

// Asks for the server's listing and hands it to show as it arrives.
command_result list_directory(client_context& context, const listing_shower& show);

}  // namespace fsrv::client
