#include "client/output.h"

#include <unistd.h>

#include <cstdarg>

#include "base/output.h"

namespace fsrv::client {

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(STDOUT_FILENO, format, args);
  va_end(args);
}

void say_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(STDERR_FILENO, format, args);
  va_end(args);
}

void say_bytes(const char* data, std::size_t n) { base::print_bytes(STDOUT_FILENO, data, n); }

}  // namespace fsrv::client
