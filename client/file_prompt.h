#pragma once

#include <optional>
#include <string>
#include <utility>

#include "client/command_result.h"
#include "client/request.h"
#include "client/session.h"
#include "protocol/reasons.h"
#include "protocol/transfers.h"

namespace fsrv::client {

// What one name typed at a file prompt led to; transfer_failed is a transfer given up
// here, reported already, which ends the session: an upload without its end marker, a
// download before the end of its stream; malformed, an answer that the session's
// dialect does not have, which ends it too.
enum class prompt_step { next_name, menu, lost, transfer_failed, malformed };

// One name's transfer: where the prompt goes, and where the dialect gives reasons the
// server's refusal when it refused the transfer (its request, or at its end), for whoever maps it
// to an exit status.
struct step_result {
  step_result() = default;
  // Not explicit: a function returns its outcome as it is.
  // cppcheck-suppress noExplicitConstructor
  step_result(prompt_step s, std::optional<protocol::refusal> r = std::nullopt)
      : step(s), refusal(std::move(r)) {}

  prompt_step step = prompt_step::next_name;
  std::optional<protocol::refusal> refusal;
  // A malformed answer: what was wrong with it.
  std::string malformed;
};

using name_handler = step_result (*)(client_context& context, const std::string& name);

// The file prompt of the download and upload entries: asks for one word after another
// and hands each to handle, until it returns to the menu (nullopt). Leaving for the menu
// drops the rest of the line that held the name, so that the menu reads the user's next
// line. A lost connection, a failed transfer or the end of input ends the session; while
// the server may still discard an upload, the wait for a name watches the connection.
std::optional<session_ending> run_file_prompt(client_context& context, name_handler handle);

// Where the prompt goes after a transfer: the next name after one done, a local file that
// would not do or a refusal at the transfer's end; the menu after a refused request; the
// end of the session when it cannot go on. The refusal goes with it.
step_result step_of(const command_result& result);

// Whether the name fits an 'r' or 'w' request of the session; says why not when it does
// not.
bool name_fits_request(const client_context& context, const std::string& name);

}  // namespace fsrv::client
