#include "support/pty_capture.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <future>

#include <gtest/gtest.h>

namespace fsrv::test {

pty_capture::pty_capture() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
  if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
    ADD_FAILURE() << "no pseudo-terminal";
  path_ = ::ptsname(master_.get());
  // Held open, so that the terminal is never hung up between the client's writes.
  slave_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  // The client is forked from this process next: the thread is to be past its start-up,
  // which allocates, so that the child never inherits an allocator lock taken.
  std::promise<void> running;
  std::future<void> started = running.get_future();
  reader_ = std::thread([this, running = std::move(running)]() mutable {
    running.set_value();
    char buf[4096];
    while (!stop_) {
      pollfd p{master_.get(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const ssize_t n = ::read(master_.get(), buf, sizeof buf);
      if (n <= 0) return;
      const std::lock_guard lock(mutex_);
      text_.append(buf, static_cast<std::size_t>(n));
    }
  });
  started.wait();
}

pty_capture::~pty_capture() {
  stop_ = true;
  reader_.join();
}

std::string pty_capture::text() {
  const std::lock_guard lock(mutex_);
  return text_;
}

}  // namespace fsrv::test
