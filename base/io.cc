/*
 * Moves bytes through descriptors and waits on them, built on two retry loops. write_all and
 * send_all repeat their call until the whole buffer has gone, while the single-transfer functions
 * repeat only after EINTR and hand a short count back. No state is kept between calls, so a
 * failure is told by the return value and errno alone.
 */
#include "base/io.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace fsrv::base {

namespace {

// The one retry loop: call(p, n) moves up to n bytes and returns the count or -1.
template <typename Call>
bool transfer_all(const void* data, std::size_t n, Call call) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t moved = call(p, n);
    if (moved < 0 && errno == EINTR) continue;
    if (moved <= 0) {
      // A 0 with bytes still to go would loop for ever, so it ends as a failure; the call set no
      // errno, so one is given here.
      if (moved == 0) errno = EPIPE;
      return false;
    }
    // Of 10 bytes, a call that moves 4 leaves p 4 further on and n at 6.
    p += moved;
    n -= static_cast<std::size_t>(moved);
  }
  return true;
}

template <typename Call>
ssize_t retry_interrupted(Call call) {
  for (;;) {
    const ssize_t n = call();
    if (n >= 0 || errno != EINTR) return n;
  }
}

}  // namespace

bool write_all(int fd, const void* data, std::size_t n) {
  return transfer_all(data, n, [fd](const char* p, std::size_t left) { return ::write(fd, p, left); });
}

bool send_all(int fd, const void* data, std::size_t n) {
  return transfer_all(data, n, [fd](const char* p, std::size_t left) {
    return ::send(fd, p, left, MSG_NOSIGNAL);
  });
}

ssize_t read_some(int fd, void* buf, std::size_t n) {
  return retry_interrupted([&] { return ::read(fd, buf, n); });
}

ssize_t recv_some(int fd, void* buf, std::size_t n) {
  return retry_interrupted([&] { return ::recv(fd, buf, n, 0); });
}

ssize_t pread_some(int fd, void* buf, std::size_t n, off_t offset) {
  return retry_interrupted([&] { return ::pread(fd, buf, n, offset); });
}

ssize_t sendfile_some(int out_fd, int in_fd, std::size_t n) {
  return retry_interrupted([&] { return ::sendfile(out_fd, in_fd, nullptr, n); });
}

ssize_t splice_some(int in_fd, int out_fd, std::size_t n) {
  return retry_interrupted(
      [&] { return ::splice(in_fd, nullptr, out_fd, nullptr, n, SPLICE_F_MOVE); });
}

int wait_ready(int fd, short events, std::optional<std::chrono::steady_clock::time_point> deadline) {
  using namespace std::chrono;
  // Each turn measures the time left afresh, so signals cannot stretch the wait. A poll that times
  // out goes round as well: the deadline check gives the 0, or waits again when the one-day cap
  // cut the wait short.
  for (;;) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = *deadline - steady_clock::now();
      if (left <= steady_clock::duration::zero()) return 0;
      // Rounded up, so that a wait that ends early by the rounding is not taken for the end.
      wait_ms = static_cast<int>(std::min<long long>(ceil<milliseconds>(left).count(), 86'400'000));
    }
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, wait_ms);
    // An error or a hang-up on fd counts as ready too; the caller's next read or write shows which
    // it was.
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

}  // namespace fsrv::base
