#pragma once

#include <csignal>
#include <span>

namespace fsrv::base {

// What a process does when a signal ends it. The program names the signals that end it
// (take_ending_signals); on each of them one handler runs the last words registered
// (last_words), the newest first, and then lets the signal do what it did before: end
// the process by its default action, or, where the process had a handler of its own
// there, run that handler. A signal the process was started to ignore (nohup, a
// background job) is not taken and stays ignored. Each process keeps its own: a child
// made by fork takes the handler and the last words along.

// Takes each of signals as an ending signal, unless the process ignores it. Taking a
// signal again changes nothing. Called before the process starts threads.
void take_ending_signals(std::span<const int> signals);

// The ending signals taken: those named to take_ending_signals that were not ignored.
// A loop that reads its signals from a descriptor (signalfd) watches these, as a
// blocked signal is queued to the descriptor even while it is ignored.
sigset_t taken_ending_signals();

// While it lives, hook is among the last words. hook runs in a signal handler:
// async-signal-safe calls only, no allocation, no lock. The registry has room for
// hook_capacity hooks; one that finds no room is not registered (registered()).
class last_words {
 public:
  using hook = void (*)();
  static constexpr int hook_capacity = 8;

  explicit last_words(hook h) noexcept;
  ~last_words();
  last_words(const last_words&) = delete;
  last_words& operator=(const last_words&) = delete;

  bool registered() const { return slot_ >= 0; }

 private:
  int slot_ = -1;
};

// While it lives, the ending signals taken are held off this thread, so that last words
// never see a state that is half changed.
class ending_signals_held {
 public:
  ending_signals_held() noexcept;
  ~ending_signals_held();
  ending_signals_held(const ending_signals_held&) = delete;
  ending_signals_held& operator=(const ending_signals_held&) = delete;

 private:
  sigset_t saved_{};
  bool held_ = false;
};

// Ends the process as sig does when it comes: the last words, then what the signal did
// before it was taken (a sig that was not taken: its default action). For a loop that
// holds its ending signals off and reads them from a descriptor.
[[noreturn]] void end_by_signal(int sig);

}  // namespace fsrv::base
