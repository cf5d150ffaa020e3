#pragma once

#include <optional>

#include "base/signals.h"

namespace fsrv::client {

// While it lives, a terminal on standard input does not echo what is typed (the newline
// still shows). The saved settings come back when it ends, and also among the last words
// when an ending signal (SIGINT, SIGTERM, SIGHUP or SIGQUIT, taken by run_client) ends
// the process meanwhile. Does nothing when standard input is not a terminal.
class no_echo {
 public:
  no_echo();
  ~no_echo();
  no_echo(const no_echo&) = delete;
  no_echo& operator=(const no_echo&) = delete;

 private:
  std::optional<base::last_words> restore_on_signal_;
  bool active_ = false;
};

}  // namespace fsrv::client
