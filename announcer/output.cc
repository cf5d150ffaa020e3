#include "announcer/output.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(stdout, format, args);
  va_end(args);
  std::fflush(stdout);
}

void report_error(const char* call, int error) {
  std::fprintf(stderr, "%s: %s\n", call, std::strerror(error));
  std::fflush(stderr);
}
