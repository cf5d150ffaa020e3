/*
 * Formats the client's printf-style texts and writes them to standard output or the error output.
 * The free functions write to a fixed descriptor, while the members of output first look at mode_,
 * set at construction, and may write nothing. Menu texts pass through say_to, which takes the
 * descriptor from menu_text_fd; the one-line messages test the mode themselves and end in
 * print_line.
 */
#include "client/output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "base/output.h"

namespace fsrv::client {

namespace {

// One line on fd, before and the formatted text, in one write.
__attribute__((format(printf, 3, 0))) void print_line(int fd, const char* before,
                                                      const char* format, va_list args) {
  // A formatted text over 1023 bytes is cut here; before and the newline are added afterwards, so
  // even a cut text ends its line.
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  base::print(fd, "%s%s\n", before, text);
}

}  // namespace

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

void tell(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(STDERR_FILENO, format, args);
  va_end(args);
}

void yield(const char* data, std::size_t n) { base::print_bytes(STDOUT_FILENO, data, n); }

// In verbose_commands a text meant for STDOUT_FILENO also gets STDERR_FILENO, while commands and
// quiet_commands give -1, which say_to takes as write nothing.
int output::menu_text_fd(int menu_fd) const {
  switch (mode_) {
    case output_mode::menu: return menu_fd;
    case output_mode::verbose_commands: return STDERR_FILENO;
    case output_mode::commands:
    case output_mode::quiet_commands: break;
  }
  return -1;
}

void output::say_to(int menu_fd, const char* format, va_list args) const {
  const int fd = menu_text_fd(menu_fd);
  if (fd >= 0) base::vprint(fd, format, args);
}

void output::say(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  say_to(STDOUT_FILENO, format, args);
  va_end(args);
}

void output::say_error(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  say_to(STDERR_FILENO, format, args);
  va_end(args);
}

void output::complain(const char* format, ...) const {
  // Returning before va_start leaves no va_list that would need va_end.
  if (mode_ == output_mode::menu) return;
  va_list args;
  va_start(args, format);
  print_line(STDERR_FILENO, "fsrv-client: ", format, args);
  va_end(args);
}

void output::notice(const char* format, ...) const {
  if (mode_ == output_mode::quiet_commands) return;
  va_list args;
  va_start(args, format);
  if (mode_ == output_mode::menu)
    print_line(STDOUT_FILENO, "\n", format, args);
  else
    print_line(STDERR_FILENO, "", format, args);
  va_end(args);
}

void output::hint(const char* format, ...) const {
  if (mode_ == output_mode::menu) return;
  va_list args;
  va_start(args, format);
  print_line(STDERR_FILENO, "", format, args);
  va_end(args);
}

void output::explain(const char* format, ...) const {
  // isatty gives 1 only for a terminal, so a closed or redirected error output gets nothing.
  if (mode_ != output_mode::menu || ::isatty(STDERR_FILENO) != 1) return;
  va_list args;
  va_start(args, format);
  print_line(STDERR_FILENO, "", format, args);
  va_end(args);
}

}  // namespace fsrv::client
