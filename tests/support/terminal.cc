/*
 * Forks a child onto the slave side of a pseudo-terminal while the test types and reads on the
 * master side. Output is gathered only while screen_until runs, and it accumulates in screen_
 * across calls. The waits poll in short steps against a steady-clock deadline, and the exit status
 * is kept once the child has been reaped.
 */
#include "support/terminal.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace fsrv::test {

using namespace std::chrono_literals;

terminal_program::terminal_program(const std::string& cwd, const std::function<int()>& body) {
  int master = -1;
  int slave = -1;
  // On failure pid_ stays -1, which started() reports as false.
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return;
  master_.reset(master);
  slave_.reset(slave);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::signal(SIGPIPE, SIG_DFL);
    ::close_range(3, ~0U, 0);
    if (::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::_exit(body());
  }
}

terminal_program::~terminal_program() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie is left behind.
    wait_exit(5000ms);
  }
}

void terminal_program::type(std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text, so the loop goes on with the rest.
    const ssize_t n = ::write(master_.get(), text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

const std::string& terminal_program::screen_until(std::string_view suffix, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!screen_.ends_with(suffix) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{master_.get(), POLLIN, 0};
    // Waiting at most 50 ms at a time lets the loop recheck the deadline while the terminal is
    // silent.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(master_.get(), buf, sizeof buf);
    if (n <= 0) break;
    screen_.append(buf, static_cast<std::size_t>(n));
  }
  return screen_;
}

bool terminal_program::echo_becomes(bool on, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    termios t{};
    // Tested before the deadline, so even a zero timeout gets one look at the settings.
    if (::tcgetattr(slave_.get(), &t) == 0 && ((t.c_lflag & ECHO) != 0) == on) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

std::optional<int> terminal_program::wait_exit(milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A stored status skips waitpid, which could not report the same child twice. A child killed by
  // SIGKILL (9) gives 128 + 9 = 137.
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    else if (std::chrono::steady_clock::now() >= deadline)
      break;
    else
      std::this_thread::sleep_for(10ms);
  }
  return status_;
}

}  // namespace fsrv::test
