#pragma once

#include <sys/stat.h>

namespace fsrv::server {

// Tells whether a file's content may have changed while it was sent, whoever wrote it and
// however they hid it: its size and modification time, its change time (which no one can
// set back: a write hidden behind a modification time set back still moves it), and the
// kernel's word (inotify) on every write and every change of its attributes. The one
// change that is no change of the content is its last name going away (the file replaced
// by a rename over it, or removed): it moves the change time too, and inotify tells it as
// one change of attributes per link lost, so a file replaced while it was sent still
// arrives whole as the old one. Where another host took that last link away (a shared
// file system), its modification time may move as well, which is then no change either
// when inotify told no write and the size is the same. Without inotify (no /proc, or the
// user's instances all in use) the last link gone is taken for such a change alone.
class change_watch {
 public:
  // Starts watching the open file fd, of which before is what fstat said when its size
  // was announced.
  change_watch(int fd, const struct stat& before);
  ~change_watch();
  change_watch(const change_watch&) = delete;
  change_watch& operator=(const change_watch&) = delete;

  bool changed() const;

 private:
  int fd_;
  struct stat before_;
  int events_ = -1;  // the thread's inotify instance, -1 when it could not be had
  int watch_ = -1;   // the watch on fd's inode, -1 when none could be set
};

// The change watches of a session's downloads share one inotify instance, which this
// closes when the session ends: it does not outlive the session.
class change_watches_of_session {
 public:
  change_watches_of_session() = default;
  ~change_watches_of_session();
  change_watches_of_session(const change_watches_of_session&) = delete;
  change_watches_of_session& operator=(const change_watches_of_session&) = delete;
};

}  // namespace fsrv::server
