#include "client/no_echo.h"

#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <iterator>

namespace fsrv::client {

namespace {

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr std::size_t signal_count = std::size(ending_signals);

// Read by the signal handler, so plain statics set before the handler is installed.
termios saved_terminal;
struct sigaction previous_actions[signal_count];

// Puts the terminal back, then lets the signal end the process as it would have
// (SA_RESETHAND has restored the default action; the signal is delivered on return).
void restore_and_end(int signal) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  ::raise(signal);
}

void install_handlers() {
  for (std::size_t i = 0; i < signal_count; ++i) {
    ::sigaction(ending_signals[i], nullptr, &previous_actions[i]);
    // A signal the user's shell ignores (nohup, a background job) stays ignored.
    if (previous_actions[i].sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = restore_and_end;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    ::sigaction(ending_signals[i], &action, nullptr);
  }
}

void restore_handlers() {
  for (std::size_t i = 0; i < signal_count; ++i)
    ::sigaction(ending_signals[i], &previous_actions[i], nullptr);
}

}  // namespace

no_echo::no_echo() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
  install_handlers();
  termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    restore_handlers();
    return;
  }
  active_ = true;
}

no_echo::~no_echo() {
  if (!active_) return;
  ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  restore_handlers();
}

}  // namespace fsrv::client
