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

std::optional<atomic_file> atomic_file::create(unique_fd dir, const std::string& base_name,
                                               std::optional<mode_t> mode) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temp_name_for(base_name);
    unique_fd opened(::openat(dir.get(), temp.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!opened) {
      if (errno == EEXIST) continue;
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
  errno = EEXIST;
  return std::nullopt;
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
  ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
}

bool atomic_file::commit() {
  if (done_) {
    errno = EINVAL;
    return false;
  }
  if (::close(fd_.release()) != 0 ||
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
