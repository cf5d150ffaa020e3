#include "server/change_watch.h"

#include <sys/inotify.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/unique_fd.h"

namespace fsrv::server {

namespace {

constexpr std::uint32_t watched = IN_MODIFY | IN_ATTRIB;

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// One inotify instance for all the downloads of a session (of its thread): making and
// closing one costs milliseconds (its close waits for the kernel's grace period), a watch
// on a kept one a few microseconds.
base::unique_fd& thread_instance() {
  thread_local base::unique_fd instance;
  return instance;
}

int instance_for_a_watch() {
  base::unique_fd& instance = thread_instance();
  if (!instance) instance.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  return instance.get();
}

// What inotify has told of the watch since it began. Events of earlier watches of the
// thread, still queued, are passed over.
struct told {
  bool written = false;     // a write, a truncation, or events lost (the queue overflowed)
  unsigned attributes = 0;  // changes of attributes: a link lost, a time or mode set
};

told read_events(int events, int watch) {
  told t;
  alignas(inotify_event) char buf[4096];
  for (;;) {
    const ssize_t n = base::read_some(events, buf, sizeof buf);
    if (n <= 0) return t;  // EAGAIN: nothing more
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event e{};
      std::memcpy(&e, buf + at, sizeof e);
      at += static_cast<ssize_t>(sizeof(inotify_event) + e.len);
      if ((e.mask & IN_Q_OVERFLOW) != 0) t.written = true;
      if (e.wd != watch) continue;
      if ((e.mask & IN_MODIFY) != 0) t.written = true;
      if ((e.mask & IN_ATTRIB) != 0) ++t.attributes;
    }
  }
}

}  // namespace

change_watch::change_watch(int fd, const struct stat& before)
    : fd_(fd), before_(before), events_(instance_for_a_watch()) {
  if (events_ < 0) return;
  // What is still queued from the thread's earlier watches goes first.
  static_cast<void>(read_events(events_, -1));
  // The descriptor's own inode, whatever name it has now or none.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  watch_ = ::inotify_add_watch(events_, path.c_str(), watched);
}

change_watch::~change_watch() {
  if (watch_ >= 0) ::inotify_rm_watch(events_, watch_);
}

change_watches_of_session::~change_watches_of_session() { thread_instance().reset(); }

bool change_watch::changed() const {
  struct stat now{};
  if (::fstat(fd_, &now) != 0) return true;
  if (now.st_size != before_.st_size) return true;
  const bool watched_all = watch_ >= 0;
  const told t = watched_all ? read_events(events_, watch_) : told{};
  if (t.written) return true;
  // A file system shared between hosts (GlusterFS) moves the modification time of a file
  // whose last link another host takes away, as it replaces it: with the size the same and
  // no write told, that is no change of the content. Unwatched, a moved modification time
  // is a change whatever else is told.
  const bool only_unlinked = watched_all && now.st_nlink == 0 && before_.st_nlink != 0;
  if (!same_time(now.st_mtim, before_.st_mtim) && !only_unlinked) return true;
  if (same_time(now.st_ctim, before_.st_ctim)) return t.attributes != 0;
  // The change time moved: only the last link gone away may have moved it, one change of
  // attributes per link lost.
  if (now.st_nlink != 0) return true;
  return watched_all && t.attributes > before_.st_nlink;
}

}  // namespace fsrv::server
