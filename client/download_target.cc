#include "client/download_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

// The file a regular name stands for: through a symbolic link, its target, so that the
// link stays and the file it leads to gets the new content.
std::optional<std::string> resolved_regular_path(const std::string& name) {
  struct stat link_status {};
  if (::lstat(name.c_str(), &link_status) != 0) return std::nullopt;
  if (!S_ISLNK(link_status.st_mode)) return name;
  char real[PATH_MAX];
  if (!::realpath(name.c_str(), real)) return std::nullopt;
  return std::string(real);
}

}  // namespace

std::optional<download_target> download_target::open(const std::string& name) {
  download_target target;
  struct stat status {};
  const bool exists = ::stat(name.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    target.direct_.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!target.direct_) return std::nullopt;
    return target;
  }

  std::string path = name;
  std::optional<mode_t> mode;
  if (exists) {
    // Renaming over a file would get past its missing write permission.
    if (::faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0) return std::nullopt;
    std::optional<std::string> resolved = resolved_regular_path(name);
    if (!resolved) return std::nullopt;
    path = std::move(*resolved);
    mode = status.st_mode & 0777;
  }

  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  if (base.empty()) {
    errno = EISDIR;
    return std::nullopt;
  }
  int dir_fd = AT_FDCWD;
  if (slash != std::string::npos) {
    const std::string dir = slash == 0 ? "/" : path.substr(0, slash);
    target.dir_.reset(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!target.dir_) return std::nullopt;
    dir_fd = target.dir_.get();
  }
  std::optional<atomic_file> temp = atomic_file::create(dir_fd, base, mode);
  if (!temp) return std::nullopt;
  target.temp_.emplace(std::move(*temp));
  return target;
}

bool download_target::commit() { return temp_ ? temp_->commit() : true; }
