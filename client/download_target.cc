#include "client/download_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>

#include "base/path.h"

namespace fsrv::client {

namespace {

// The temporary file a signal removes: read by the signal handler, so plain statics,
// written only while the ending signals are held.
int doomed_dir = -1;
char doomed_name[NAME_MAX + 1] = {};

void remove_doomed() {
  if (doomed_name[0] != '\0') ::unlinkat(doomed_dir, doomed_name, 0);
}

void set_doomed(int dir, const std::string& name) {
  const ending_signals_held held;
  doomed_dir = dir;
  std::memset(doomed_name, 0, sizeof doomed_name);
  if (name.size() < sizeof doomed_name) std::memcpy(doomed_name, name.data(), name.size());
}

// In a sticky directory only the owner of a file or of the directory replaces the file
// (root aside); the rename would otherwise fail after the whole stream had come.
bool sticky_keeps(int dir_fd, const struct stat& old) {
  struct stat dir {};
  if (::fstat(dir_fd, &dir) != 0 || !(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = ::geteuid();
  return me != 0 && me != old.st_uid && me != dir.st_uid;
}

struct dir_closer {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The name under which the temporary file open as fd lives in dir, found by its inode;
// empty for a file without a name. The file system decides whether it gets one.
std::string temp_name_of(int dir, int fd, const std::string& base_name) {
  struct stat file {};
  if (::fstat(fd, &file) != 0 || file.st_nlink == 0) return {};
  base::unique_fd listable(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listable) return {};
  const std::unique_ptr<DIR, dir_closer> entries(::fdopendir(listable.get()));
  if (!entries) return {};
  static_cast<void>(listable.release());  // the stream owns it now
  const std::string prefix = "." + base_name + ".part-";
  while (const dirent* e = ::readdir(entries.get())) {
    struct stat seen {};
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
        ::fstatat(dir, e->d_name, &seen, AT_SYMLINK_NOFOLLOW) == 0 &&
        seen.st_ino == file.st_ino && seen.st_dev == file.st_dev)
      return e->d_name;
  }
  return {};
}

}  // namespace

std::optional<download_target> download_target::open(const std::string& name,
                                                     base::sys_error& failure) {
  base::resolved_target place = base::resolve_target(AT_FDCWD, name, base::path_scope::anywhere);
  if (place.status != base::open_status::opened) {
    failure = place.failure;
    return std::nullopt;
  }
  parts p;
  std::optional<mode_t> mode;
  if (place.existing) {
    if (!S_ISREG(place.existing->st_mode)) {
      p.direct.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!p.direct) {
        failure = {"open", errno};
        return std::nullopt;
      }
      return std::optional<download_target>(std::in_place, key(), std::move(p));
    }
    // Renaming over a file would get past its missing write permission.
    if (::faccessat(place.dir.get(), place.base.c_str(), W_OK, AT_EACCESS) != 0) {
      failure = {"faccessat", errno};
      return std::nullopt;
    }
    if (sticky_keeps(place.dir.get(), *place.existing)) {
      failure = {"rename", EPERM};
      return std::nullopt;
    }
    mode = place.existing->st_mode & 0777;
  }
  p.dir.reset(::fcntl(place.dir.get(), F_DUPFD_CLOEXEC, 0));
  if (!p.dir) {
    failure = {"fcntl", errno};
    return std::nullopt;
  }
  std::optional<base::atomic_file> temp =
      base::atomic_file::create(std::move(place.dir), place.base, mode);
  if (!temp) {
    failure = {"openat", errno};
    return std::nullopt;
  }
  p.temp_name = temp_name_of(p.dir.get(), temp->fd(), place.base);
  p.temp.emplace(std::move(*temp));
  return std::optional<download_target>(std::in_place, key(), std::move(p));
}

download_target::download_target(key, parts p) : parts_(std::move(p)) {
  if (parts_.temp_name.empty()) return;
  set_doomed(parts_.dir.get(), parts_.temp_name);
  removal_.emplace(remove_doomed);
}

download_target::~download_target() {
  discard();
  removal_.reset();
}

int download_target::fd() const {
  if (parts_.temp) return parts_.temp->fd();
  return parts_.direct ? parts_.direct.get() : -1;
}

bool download_target::commit() {
  if (!parts_.temp) return parts_.direct.valid();
  // A signal between the rename and forgetting the name would remove the new file.
  const ending_signals_held held;
  const bool done = parts_.temp->commit();
  const int error = errno;
  parts_.temp.reset();
  set_doomed(-1, {});
  errno = error;
  return done;
}

void download_target::discard() {
  const ending_signals_held held;
  parts_.temp.reset();
  parts_.direct.reset();
  set_doomed(-1, {});
}

}  // namespace fsrv::client
