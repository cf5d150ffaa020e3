#pragma once

namespace fsrv::client {

// While it lives, SIGINT, SIGTERM, SIGHUP and SIGQUIT first run last_words and then end
// the process as they would have; a signal the user's shell ignores (nohup, a background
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
