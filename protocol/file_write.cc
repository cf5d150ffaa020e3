/*
 * Calls write until nothing is left, so after a failure the bytes stored before it stay written.
 */
#include "protocol/file_write.h"

#include <unistd.h>

#include <cerrno>

bool write_all(int fd, const char* data, std::size_t n) {
  while (n > 0) {
    const ssize_t written = ::write(fd, data, n);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A return of 0 reports no error of its own, so errno is given a value here.
      if (written == 0) errno = ENOSPC;
      return false;
    }
    data += written;
    n -= static_cast<std::size_t>(written);
  }
  return true;
}
