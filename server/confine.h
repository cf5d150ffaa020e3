#pragma once

#include <string>

#include "base/path.h"

namespace fsrv::server {

// Opens path beneath root: the kernel refuses every resolution that leaves it (an
// absolute name, a ".." above it, a symbolic link out of it) as outside.
inline base::result<base::unique_fd, base::path_error> open_beneath(int root,
                                                                   const std::string& path,
                                                                   int flags) {
  return base::open_in(root, path, flags, base::path_scope::beneath);
}

}  // namespace fsrv::server
