/*
 * Formats printf-style messages and writes them straight to a descriptor, with no stdio buffer
 * between; the output passes through print_bytes, which drops write failures.
 */
#include "base/output.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "base/io.h"

namespace fsrv::base {

void vprint(int fd, const char* format, va_list args) {
  char small[1024];
  va_list again;
  // The first vsnprintf uses args up, so a second pass needs a copy taken beforehand.
  va_copy(again, args);
  const int n = std::vsnprintf(small, sizeof small, format, args);
  if (n < 0) {
    va_end(again);
    return;
  }
  // n leaves out the terminator: 1023 characters still fit, 1024 take the string below.
  if (static_cast<std::size_t>(n) < sizeof small) {
    va_end(again);
    print_bytes(fd, small, static_cast<std::size_t>(n));
    return;
  }
  std::string large(static_cast<std::size_t>(n) + 1, '\0');
  std::vsnprintf(large.data(), large.size(), format, again);
  va_end(again);
  print_bytes(fd, large.data(), static_cast<std::size_t>(n));
}

void print(int fd, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vprint(fd, format, args);
  va_end(args);
}

void print_bytes(int fd, const char* data, std::size_t n) {
  // Output that cannot be written has nowhere to be reported.
  static_cast<void>(write_all(fd, data, n));
}

void print_error(int fd, const char* call, int error) {
  print(fd, "%s: %s\n", call, std::strerror(error));
}

}  // namespace fsrv::base
