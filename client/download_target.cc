#include "client/download_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace fsrv::client {

base::result<download_target> download_target::open(const std::string& name) {
  base::result<base::resolved_target, base::path_error> resolved =
      base::resolve_target(AT_FDCWD, name, base::path_scope::anywhere);
  if (!resolved) return resolved.failure().cause;
  base::resolved_target& place = *resolved;
  download_target target;
  std::optional<mode_t> mode;
  if (place.existing) {
    if (!S_ISREG(place.existing->st_mode)) {
      target.direct_.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!target.direct_) return base::failed_call("open", errno);
      return target;
    }
    // Renaming over a file would get past its missing write permission.
    if (::faccessat(place.dir.get(), place.base.c_str(), W_OK, AT_EACCESS) != 0)
      return base::failed_call("faccessat", errno);
    if (base::sticky_directory_keeps(place.dir.get(), *place.existing))
      return base::failed_call("rename", EPERM);
    mode = place.existing->st_mode & 0777;
  }
  base::result<base::atomic_file> temp =
      base::atomic_file::create(std::move(place.dir), place.base, mode);
  if (!temp) return temp.failure();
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
