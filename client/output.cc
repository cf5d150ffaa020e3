#include "client/output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>

#include "base/output.h"

namespace fsrv::client {

namespace {

output_mode mode = output_mode::menu;

// Where the menu's texts go: standard output, or for say_error the error output, in the
// menu; the error output or nowhere (-1) for commands.
int menu_text_fd(int menu_fd) {
  switch (mode) {
    case output_mode::menu: return menu_fd;
    case output_mode::verbose_commands: return STDERR_FILENO;
    case output_mode::commands:
    case output_mode::quiet_commands: break;
  }
  return -1;
}

// A menu text, where the mode sends the texts the menu shows on menu_fd.
__attribute__((format(printf, 2, 0))) void say_to(int menu_fd, const char* format, va_list args) {
  const int fd = menu_text_fd(menu_fd);
  if (fd >= 0) base::vprint(fd, format, args);
}

// One line on fd, before and the formatted text, in one write.
__attribute__((format(printf, 3, 0))) void print_line(int fd, const char* before,
                                                      const char* format, va_list args) {
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  base::print(fd, "%s%s\n", before, text);
}

}  // namespace

void set_output_mode(output_mode m) { mode = m; }

void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say_to(STDOUT_FILENO, format, args);
  va_end(args);
}

void say_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  say_to(STDERR_FILENO, format, args);
  va_end(args);
}

void say_bytes(const char* data, std::size_t n) {
  const int fd = menu_text_fd(STDOUT_FILENO);
  if (fd >= 0) base::print_bytes(fd, data, n);
}

void complain(const char* format, ...) {
  if (mode == output_mode::menu) return;
  va_list args;
  va_start(args, format);
  print_line(STDERR_FILENO, "fsrv-client: ", format, args);
  va_end(args);
}

void tell(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(STDERR_FILENO, format, args);
  va_end(args);
}

void notice(const char* format, ...) {
  if (mode == output_mode::quiet_commands) return;
  va_list args;
  va_start(args, format);
  if (mode == output_mode::menu)
    print_line(STDOUT_FILENO, "\n", format, args);
  else
    print_line(STDERR_FILENO, "", format, args);
  va_end(args);
}

void hint(const char* format, ...) {
  if (mode == output_mode::menu) return;
  va_list args;
  va_start(args, format);
  print_line(STDERR_FILENO, "", format, args);
  va_end(args);
}

void explain(const char* format, ...) {
  if (mode != output_mode::menu || ::isatty(STDERR_FILENO) != 1) return;
  va_list args;
  va_start(args, format);
  print_line(STDERR_FILENO, "", format, args);
  va_end(args);
}

void yield(const char* data, std::size_t n) { base::print_bytes(STDOUT_FILENO, data, n); }

}  // namespace fsrv::client
