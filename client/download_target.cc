#include "client/download_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace fsrv::client {

std::optional<download_target> download_target::open(const std::string& name) {
  download_target target;
  base::resolved_target place = base::resolve_target(AT_FDCWD, name, base::path_scope::anywhere);
  if (place.status != base::open_status::opened) {
    errno = place.failure.error;
    return std::nullopt;
  }
  std::optional<mode_t> mode;
  if (place.existing) {
    if (!S_ISREG(place.existing->st_mode)) {
      target.direct_.reset(::open(name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
      if (!target.direct_) return std::nullopt;
      return target;
    }
    // Renaming over a file would get past its missing write permission.
    if (::faccessat(place.dir.get(), place.base.c_str(), W_OK, AT_EACCESS) != 0)
      return std::nullopt;
    mode = place.existing->st_mode & 0777;
  }
  std::optional<base::atomic_file> temp =
      base::atomic_file::create(std::move(place.dir), place.base, mode);
  if (!temp) return std::nullopt;
  target.temp_.emplace(std::move(*temp));
  return target;
}

}  // namespace fsrv::client
