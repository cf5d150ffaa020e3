#include "client/no_echo.h"

#include <termios.h>
#include <unistd.h>

namespace fsrv::client {

namespace {

// Read by the last words, so a plain static set before they are registered.
termios saved_terminal;

void restore_terminal() { ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal); }

}  // namespace

no_echo::no_echo() {
  if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
  restore_on_signal_.emplace(restore_terminal);
  termios quiet = saved_terminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) {
    restore_on_signal_.reset();
    return;
  }
  active_ = true;
}

no_echo::~no_echo() {
  if (!active_) return;
  restore_terminal();
  restore_on_signal_.reset();
}

}  // namespace fsrv::client
