#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace fsrv::base {

namespace {

std::string temp_name_for(const std::string& base_name) {
  unsigned char random[6] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto pid = static_cast<unsigned>(::getpid());
    for (unsigned i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(pid >> (i * 4));
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1],
                random[2], random[3], random[4], random[5]);
  return "." + base_name + ".part-" + suffix;
}

mode_t default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

namespace {

// Unnamed files can be given a name only through their /proc/self/fd link (linkat with
// AT_EMPTY_PATH needs a capability); without /proc (a bare chroot) files are named from
// the start.
bool can_name_unnamed_files() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Errors of O_TMPFILE that mean the file system has no unnamed files.
bool lacks_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

}  // namespace

std::optional<atomic_file> atomic_file::create(unique_fd dir, const std::string& base_name,
                                               std::optional<mode_t> mode) {
  unique_fd opened;
  std::string temp;  // stays empty for an unnamed file
  if (can_name_unnamed_files()) {
    opened.reset(::openat(dir.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!opened && !lacks_unnamed_files(errno)) return std::nullopt;
  }
  for (int attempt = 0; !opened && attempt < 16; ++attempt) {
    temp = temp_name_for(base_name);
    opened.reset(::openat(dir.get(), temp.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!opened && errno != EEXIST) return std::nullopt;
  }
  if (!opened) {
    errno = EEXIST;
    return std::nullopt;
  }
  atomic_file file(std::move(dir), std::move(temp), base_name, std::move(opened));
  if (::fchmod(file.fd(), mode.value_or(default_file_mode())) != 0) {
    const int err = errno;
    file.discard();
    errno = err;
    return std::nullopt;
  }
  return file;
}

atomic_file::atomic_file(atomic_file&& other) noexcept
    : dir_(std::move(other.dir_)), temp_name_(std::move(other.temp_name_)),
      base_name_(std::move(other.base_name_)), fd_(std::move(other.fd_)),
      done_(std::exchange(other.done_, true)) {}

atomic_file::~atomic_file() { discard(); }

void atomic_file::discard() {
  if (done_) return;
  done_ = true;
  fd_.reset();
  if (!temp_name_.empty()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

bool atomic_file::link_unnamed() {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_.get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temp_name_for(base_name_);
    if (::linkat(AT_FDCWD, link, dir_.get(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_name_ = std::move(temp);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool atomic_file::commit() {
  if (done_) {
    errno = EINVAL;
    return false;
  }
  // An unnamed file gets a hidden name only now, whole, just before it takes the
  // target's: no listing ever shows it partly written.
  if ((temp_name_.empty() && !link_unnamed()) || ::close(fd_.release()) != 0 ||
      ::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), base_name_.c_str()) != 0) {
    const int err = errno;
    discard();
    errno = err;
    return false;
  }
  done_ = true;
  return true;
}

}  // namespace fsrv::base
