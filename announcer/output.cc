/*
 * Passes trace text to standard output and failed calls to standard error, both through the shared
 * base printing functions.
 */
#include "announcer/output.h"

#include <unistd.h>

#include <cstdarg>

#include "base/output.h"

namespace fsrv::announcer {

void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(STDOUT_FILENO, format, args);
  va_end(args);
}

void report_error(const char* call, int error) { base::print_error(STDERR_FILENO, call, error); }

}  // namespace fsrv::announcer
