#include "client/ending_signals.h"

#include <csignal>
#include <cstddef>
#include <iterator>

namespace fsrv::client {

namespace {

constexpr std::size_t signal_count = std::size(ending_signals);

// Read by the signal handler, so plain statics set before the handler is installed.
void (*current_last_words)() = nullptr;
struct sigaction previous_actions[signal_count];

// The action that was there before comes back, and the signal raised again is delivered
// to it on return: the process ends as it would have, or the handler before runs.
void run_last_words(int signal) {
  if (current_last_words) current_last_words();
  for (std::size_t i = 0; i < signal_count; ++i)
    if (ending_signals[i] == signal) ::sigaction(signal, &previous_actions[i], nullptr);
  ::raise(signal);
}

}  // namespace

on_ending_signal::on_ending_signal(void (*last_words)()) {
  current_last_words = last_words;
  for (std::size_t i = 0; i < signal_count; ++i) {
    ::sigaction(ending_signals[i], nullptr, &previous_actions[i]);
    if (previous_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = run_last_words;
    sigemptyset(&action.sa_mask);
    ::sigaction(ending_signals[i], &action, nullptr);
  }
}

on_ending_signal::~on_ending_signal() {
  for (std::size_t i = 0; i < signal_count; ++i)
    ::sigaction(ending_signals[i], &previous_actions[i], nullptr);
  current_last_words = nullptr;
}


}  // namespace fsrv::client
