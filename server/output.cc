#include "server/output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "base/output.h"

namespace fsrv::server {

namespace {
int trace_fd = STDOUT_FILENO;
int session_pid = 0;
}

void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(trace_fd, format, args);
  va_end(args);
}

void report_error(const char* call, int error) {
  if (session_pid == 0)
    base::print_error(STDERR_FILENO, call, error);
  else
    base::print(STDERR_FILENO, "session %d: %s: %s\n", session_pid, call, std::strerror(error));
}

void set_session_tag(int pid) { session_pid = pid; }

void set_trace_fd(int fd) { trace_fd = fd < 0 ? STDOUT_FILENO : fd; }

}  // namespace fsrv::server
