/*
 * Sends the server's trace and error output to two in-memory files for as long as one object
 * lives, and reads back on request what has gathered there.
 */
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "base/unique_fd.h"
#include "server/output.h"

namespace fsrv::test {

// Takes the server's trace and its error output into memory while it lives (for tests
// linking server_core).
class captured_trace {
 public:
  captured_trace()
      : fd_(::memfd_create("trace", MFD_CLOEXEC)),
        errors_fd_(::memfd_create("errors", MFD_CLOEXEC)) {
    server::set_trace_fd(fd_.get());
    server::set_error_fd(errors_fd_.get());
  }
  ~captured_trace() {
    // Both settings are withdrawn before the members close their descriptors; otherwise the server
    // would keep numbers that a later open could reuse.
    server::set_trace_fd(-1);
    server::set_error_fd(-1);
  }
  captured_trace(const captured_trace&) = delete;
  captured_trace& operator=(const captured_trace&) = delete;

  std::string text() const { return contents(fd_.get()); }
  std::string errors() const { return contents(errors_fd_.get()); }

 private:
  base::unique_fd fd_;
  base::unique_fd errors_fd_;

  static std::string contents(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return {};
    std::string t(static_cast<std::size_t>(st.st_size), '\0');
    // Reading at offset 0 with pread leaves the file position alone, so a look at the text midway
    // does not move where later writes land.
    const ssize_t n = ::pread(fd, t.data(), t.size(), 0);
    t.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return t;
  }
};

}  // namespace fsrv::test
