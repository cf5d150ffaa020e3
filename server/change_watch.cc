#include "server/change_watch.h"

#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/io.h"

namespace fsrv::server {

namespace {

constexpr std::uint32_t watched = IN_MODIFY | IN_ATTRIB;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// What inotify has told of the file since the watch began.
struct told {
  bool written = false;    // a write, a truncation, or events lost (the queue overflowed)
  unsigned attributes = 0;  // changes of attributes: a link lost, a time or mode set
};

told read_events(int fd) {
  told t;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = base::read_some(fd, buf, sizeof buf);
    if (n <= 0) return t;  // EAGAIN: nothing more
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e{};
      std::memcpy(&e, buf + at, sizeof e);
      if ((e.mask & (IN_MODIFY | IN_Q_OVERFLOW)) != 0) t.written = true;
      if ((e.mask & IN_ATTRIB) != 0) ++t.attributes;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
    }
  }
}

}  // namespace

change_watch::change_watch(int fd, const struct stat& before) : fd_(fd), before_(before) {
  base::unique_fd events(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!events) return;
  // The descriptor's own inode, whatever name it has now or none.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  if (::inotify_add_watch(events.get(), path.c_str(), watched) < 0) return;
  events_ = std::move(events);
}

bool change_watch::changed() const {
  struct stat now{};
  if (::fstat(fd_, &now) != 0) return true;
  if (now.st_size != before_.st_size || !same_time(now.st_mtim, before_.st_mtim)) return true;
  const told t = events_ ? read_events(events_.get()) : told{};
  if (t.written) return true;
  if (same_time(now.st_ctim, before_.st_ctim)) return t.attributes != 0;
  // The change time moved: only the last link gone away may have moved it, one change of
  // attributes per link lost.
  if (now.st_nlink != 0) return true;
  return events_ && t.attributes > before_.st_nlink;
}

}  // namespace fsrv::server
