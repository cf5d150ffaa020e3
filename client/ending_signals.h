#pragma once

#include <csignal>

namespace fsrv::client {

// The signals that end the client.
inline constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// While it lives, the ending signals first run last_words and then do what they did
// before (end the process, or run the handler that was there); a signal the user's shell ignores (nohup, a background
// job) stays ignored. last_words runs in a signal handler: async-signal-safe calls only.
// One at a time: the previous handlers come back when it ends.
class on_ending_signal {
 public:
  explicit on_ending_signal(void (*last_words)());
  ~on_ending_signal();
  on_ending_signal(const on_ending_signal&) = delete;
  on_ending_signal& operator=(const on_ending_signal&) = delete;
};

}  // namespace fsrv::client
