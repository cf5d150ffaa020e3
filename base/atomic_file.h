#pragma once

#include <dirent.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace fsrv::base {

// A temporary file beside its target that becomes the target only on commit, by rename,
// so that readers see the old file or the whole new one, never a torn one. Removed on
// destruction unless committed. It owns the descriptor of the directory it lives in.
// Where the file system allows, the file has no name until commit (O_TMPFILE), so that
// a process killed meanwhile leaves nothing behind; elsewhere it is a hidden file named
// ".NAME.part-" and twelve hex digits (is_temporary_name), removed among the last words
// of the process when an ending signal (base/signals.h) tells it to stop, and by
// remove_stale_temporary_files after a process that could not remove it (killed). Such a
// named file carries the extended attribute temporary_mark until commit, where the file
// system keeps one, so that a sweep tells it from a file that someone else gave such a
// name. Every temporary file is locked (flock) by the process that writes it, so that a
// sweep never takes a file that is still being written.
//
// A keepable file (create_keepable) is one that an interrupted transfer may leave for a
// later one to continue: it has its name, of the same hidden form, from the start, is not
// among the last words (a process told to stop leaves it), and keep() closes it in place
// of removing it. It carries kept_mark too, whose value (the tag) says whose it is and
// what it is to become, and the sweeps leave it for the time a caller keeps such files.
// take_kept opens it again. Every file is open for reading and writing, so that what was
// written can be read back (a digest of it).
class atomic_file {
 public:
  // Creates an empty temporary file in the directory dir, to become base_name there,
  // readable and writable by its owner alone while it is written. mode is given to the
  // file at commit as it is; without one it gets 0666 less the umask (as of now), as a
  // new file would. The error is the failing openat's when it cannot be created.
  static result<atomic_file> create(unique_fd dir, const std::string& base_name,
                                    std::optional<mode_t> mode);

  atomic_file(atomic_file&& other) noexcept;
  atomic_file& operator=(atomic_file&&) = delete;
  atomic_file(const atomic_file&) = delete;
  atomic_file& operator=(const atomic_file&) = delete;
  ~atomic_file();

  // Creates the keepable temporary file temp_name (of the form is_temporary_name takes)
  // in dir, to become base_name there, marked with tag. An old keepable file of that
  // name that nobody writes (it is unlocked) is removed first. EEXIST when another
  // process still writes one of that name; ENOTSUP where the file system keeps no
  // extended attributes, which a kept file cannot do without (the caller then makes an
  // ordinary one).
  static result<atomic_file> create_keepable(unique_fd dir, const std::string& base_name,
                                             const std::string& temp_name,
                                             std::optional<mode_t> mode, std::string_view tag);

  // Takes up the kept file temp_name in dir again, its offset at its end, to go on
  // writing it: only a regular file of this process's user, marked as kept with exactly
  // tag, written less than keep_for ago and held by no process. ENOENT when there is no
  // such file, which is left as it is (create_keepable replaces it, when it is a kept
  // file of this user); EWOULDBLOCK from flock while another process holds it.
  static result<atomic_file> take_kept(unique_fd dir, const std::string& base_name,
                                       const std::string& temp_name, std::optional<mode_t> mode,
                                       std::string_view tag, std::chrono::seconds keep_for);

  int fd() const { return fd_.get(); }
  // The name the file is to take in its directory.
  const std::string& target_name() const { return base_name_; }
  // The directory the file lives in, until this object goes.
  int directory() const { return dir_.get(); }

  // Takes the mark away, gives the file its mode, closes it and renames it over the
  // target. With sync, the file is flushed to disk before the rename and the directory
  // after it, so that the new file survives a crash once commit returns. false with
  // errno set when the mark, the mode, the flush, the close or the rename fails (the
  // temporary file is then removed), or when the directory cannot be flushed after the
  // rename (the target then holds the new file, which may not survive a crash).
  bool commit(bool sync = false);

  // Removes the temporary file now.
  void discard();

  // Closes a keepable file and leaves it for take_kept (its lock goes with the close),
  // true; any other file, and one whose mark was taken away meanwhile (release_kept), is
  // discarded, false.
  bool keep();
  bool keepable() const { return keepable_; }

 private:
  atomic_file(unique_fd dir, std::string temp_name, std::string base_name, unique_fd fd)
      : dir_(std::move(dir)), temp_name_(std::move(temp_name)),
        base_name_(std::move(base_name)), fd_(std::move(fd)) {}

  // Names the unnamed file by a fresh temporary name in its directory.
  bool link_unnamed();

  unique_fd dir_;
  std::string temp_name_;  // empty while the file has no name
  std::string base_name_;
  unique_fd fd_;
  int slot_ = -1;  // where temp_name_ is kept for the last words
  mode_t mode_ = 0600;  // what the file gets at commit
  bool marked_ = false;  // carries temporary_mark
  bool keepable_ = false;  // carries kept_mark, and keep() leaves it
  bool done_ = false;
};

// The extended attribute that marks a named temporary file as made by this system.
inline constexpr const char* temporary_mark = "user.fsrv.temporary";
// The extended attribute of a keepable temporary file: its tag.
inline constexpr const char* kept_mark = "user.fsrv.kept";

// Lets the kept file temp_name in dir go, once what it holds is of no use (a whole file
// has taken the name it was to become): removed now when no process holds it; else its
// kept mark is taken away, so that its writer discards it at a cut in place of keeping it
// (and still stores it when it comes whole). Nothing happens to a file that is not a kept
// file of this process's user.
void release_kept(int dir, const std::string& temp_name);

// Whether name (one path component) has the form of a named temporary file:
// ".NAME.part-" and twelve lower-case hex digits.
bool is_temporary_name(std::string_view name);

// Removes every temporary file beneath the directory root (subdirectories included, no
// symbolic link followed) that carries temporary_mark, belongs to this process's user
// and that no process holds locked: the leftovers of processes that were killed. A file
// that only has such a name is never touched, nor a kept file written less than keep_for
// ago. Returns their paths from root.
std::vector<std::string> remove_stale_temporary_files(
    int root, std::chrono::seconds keep_for = std::chrono::seconds(0));

// The same sweep taken a few entries at a time, for a process that has other work to go
// on with meanwhile (the server's accept loop): each step looks at no more than its
// budget of directory entries, and goes on where the last one stopped.
class stale_file_sweep {
 public:
  // Beneath root, down to depth levels of subdirectories.
  stale_file_sweep(int root, std::chrono::seconds keep_for, std::size_t depth = 64);
  // Looks at up to budget more entries; the paths from root of the files removed.
  std::vector<std::string> step(std::size_t budget);
  // Every entry has been looked at.
  bool done() const { return open_.empty(); }

 private:
  struct dir_closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  struct level {
    std::unique_ptr<DIR, dir_closer> dir;
    std::string prefix;  // its path from root, ending in '/', or empty
  };
  void enter(unique_fd dir, std::string prefix);

  std::chrono::seconds keep_for_;
  std::size_t depth_;
  std::vector<level> open_;  // the directories being read, root first
};

// The same in the directory dir alone (no subdirectory): after a file was kept there,
// the kept files whose time has passed go.
std::vector<std::string> remove_stale_temporary_files_in(int dir, std::chrono::seconds keep_for);

}  // namespace fsrv::base
