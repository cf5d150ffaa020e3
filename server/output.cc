#include "server/output.h"

#include <unistd.h>

#include <cstdarg>

#include "base/output.h"

namespace fsrv::server {

namespace {
int trace_fd = STDOUT_FILENO;
}

void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(trace_fd, format, args);
  va_end(args);
}

void report_error(const char* call, int error) { base::print_error(STDERR_FILENO, call, error); }

void set_trace_fd(int fd) { trace_fd = fd < 0 ? STDOUT_FILENO : fd; }

}  // namespace fsrv::server
