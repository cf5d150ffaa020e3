#include "client/download_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace fsrv::client {

std::optional<download_target> download_target::open(const std::string& name,
                                                     base::sys_error& failure) {
  base::resolved_target place = base::resolve_target(AT_FDCWD, name, base::path_scope::anywhere);
  if (place.status != base::open_status::opened) {
    failure = place.failure;
    return std::nullopt;
  }
  download_target target;
  std::optional<mode_t> mode;
  if (place.existing) {
    if (!S_ISREG(place.existing->st_mode)) {
      target.direct_.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!target.direct_) {
        failure = {"open", errno};
        return std::nullopt;
      }
      return target;
    }
    // Renaming over a file would get past its missing write permission.
    if (::faccessat(place.dir.get(), place.base.c_str(), W_OK, AT_EACCESS) != 0) {
      failure = {"faccessat", errno};
      return std::nullopt;
    }
    if (base::sticky_directory_keeps(place.dir.get(), *place.existing)) {
      failure = {"rename", EPERM};
      return std::nullopt;
    }
    mode = place.existing->st_mode & 0777;
  }
  std::optional<base::atomic_file> temp =
      base::atomic_file::create(std::move(place.dir), place.base, mode);
  if (!temp) {
    failure = {"openat", errno};
    return std::nullopt;
  }
  target.temp_.emplace(std::move(*temp));
  return target;
}

int download_target::fd() const {
  if (temp_) return temp_->fd();
  return direct_ ? direct_.get() : -1;
}

bool download_target::commit() {
  if (!temp_) return direct_.valid();
  const bool done = temp_->commit();
  const int error = errno;
  temp_.reset();
  errno = error;
  return done;
}

void download_target::discard() {
  temp_.reset();
  direct_.reset();
}

}  // namespace fsrv::client
