#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/harness.h"

namespace fsrv::test {

// A program on a pseudo-terminal of its own, as a person at a terminal runs it: body runs
// in a forked child whose standard input, output and error are the terminal (its
// controlling terminal, in a session of its own), in cwd; its result is the exit status.
// Killed by its PID when the test is done with it.
class terminal_program {
 public:
  terminal_program(const std::string& cwd, const std::function<int()>& body);
  ~terminal_program();
  terminal_program(const terminal_program&) = delete;
  terminal_program& operator=(const terminal_program&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void type(std::string_view text);

  // Everything shown on the terminal so far, waiting until it ends with suffix.
  const std::string& screen_until(std::string_view suffix, milliseconds timeout);

  // Whether the terminal echoes input, once it has been so within timeout.
  bool echo_becomes(bool on, milliseconds timeout);

  std::optional<int> wait_exit(milliseconds timeout);

 private:
  unique_fd master_;
  unique_fd slave_;  // kept open so that the terminal's settings can be read
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string screen_;
};

}  // namespace fsrv::test
