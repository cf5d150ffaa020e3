#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "base/error.h"
#include "client/exit_status.h"
#include "client/session.h"

namespace fsrv::client {

// What became of one listing, download or upload, for the menu and for a run of commands
// alike: done, or the exit status its failure leads to, why in words, and whether the
// session can go on after it.
struct command_result {
  exit_status status = exit_status::done;
  // Set when the session cannot go on: how it ends (the connection is lost, or a
  // transfer was given up midway and the connection must be closed).
  std::optional<session_end> ends;
  std::string why;          // a failure, for people: "open: Permission denied"
  std::uint64_t bytes = 0;  // content bytes moved

  bool done() const { return status == exit_status::done; }
};

inline command_result failed(exit_status status, std::string why,
                             std::optional<session_end> ends = std::nullopt) {
  return {status, ends, std::move(why), 0};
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
