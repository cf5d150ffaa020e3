#pragma once

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>

#include "server/output.h"

// The server's trace and error output are not wanted while fuzzing: they go to
// /dev/null, opened once.
inline void silence_trace() {
  static const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0) {
    std::perror("open: /dev/null");
    std::abort();
  }
  fsrv::server::set_trace_fd(null_fd);
  fsrv::server::set_error_fd(null_fd);
}
