#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "client/exit_status.h"
#include "client/session.h"
#include "protocol/reasons.h"

namespace fsrv::client {

// What became of one listing, download or upload, for the menu and for a run of commands
// alike: done, or the exit status its failure leads to, why in words, and whether the
// session can go on after it.
struct command_result {
  exit_status status = exit_status::done;
  // Set when the session cannot go on: how it ends (the connection is lost, or a
  // transfer was given up midway and the connection must be closed).
  std::optional<session_ending> ends;
  std::string why;          // a failure, for people: "open: Permission denied"
  std::uint64_t bytes = 0;  // content bytes moved
  // What a cut left to go on from and the command that does, for a run of commands to
  // say after the failure (client/cut_notice.h); empty when it left nothing.
  std::string kept;
  // Refused in a session that gives reasons: the server's reason and its text.
  std::optional<protocol::refusal> refusal;
  // The server refused the request itself (not a transfer at its end): the menu goes
  // back to its choice.
  bool request_refused = false;

  bool done() const { return status == exit_status::done; }
};

inline command_result failed(exit_status status, std::string why,
                             std::optional<session_ending> ends = std::nullopt) {
  command_result r;
  r.status = status;
  r.ends = std::move(ends);
  r.why = std::move(why);
  return r;
}

inline command_result moved(std::uint64_t bytes) {
  command_result r;
  r.bytes = bytes;
  return r;
}

// The exit status a refusal with a reason leads to, by its reason: the login's own, a
// refusal of the command for what the server will not or cannot do (the file, the
// right, the name, the room, the load), and a failed transfer for a server that could
// not carry out what it took on (the file changed while it was sent, a digest that did
// not match, an internal error).
inline exit_status status_of(protocol::reason_code code) {
  switch (code) {
    case protocol::reason_code::login_failed: return exit_status::login;
    case protocol::reason_code::changed:
    case protocol::reason_code::digest_mismatch:
    case protocol::reason_code::internal: return exit_status::transfer;
    default: return exit_status::refused;
  }
}

// A base error in words: "open: Permission denied", or its reason.
inline std::string error_text(const base::error& e) {
  if (*e.call == '\0') return e.reason;
  return std::string(e.call) + ": " + std::strerror(e.code);
}

// The connection was lost during a command: nothing can follow.
inline command_result lost_connection() {
  return failed(exit_status::transfer, "the connection to the server was lost",
                session_end::connection_lost);
}

}  // namespace fsrv::client
