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

}  // namespace

void set_output_mode(output_mode m) { mode = m; }

bool menu_shown() { return mode == output_mode::menu; }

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
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write for the line, its prefix included.
  base::print(STDERR_FILENO, "fsrv-client: %s\n", text);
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
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (mode == output_mode::menu)
    base::print(STDOUT_FILENO, "\n%s\n", text);
  else
    base::print(STDERR_FILENO, "%s\n", text);
}

void hint(const char* format, ...) {
  if (mode == output_mode::menu) return;
  va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  base::print(STDERR_FILENO, "%s\n", text);
}

void explain(const char* format, ...) {
  if (mode != output_mode::menu || ::isatty(STDERR_FILENO) != 1) return;
  va_list args;
  va_start(args, format);
  char text[1024];
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  base::print(STDERR_FILENO, "%s\n", text);
}

void show_progress(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(STDERR_FILENO, format, args);
  va_end(args);
}

void yield(const char* data, std::size_t n) { base::print_bytes(STDOUT_FILENO, data, n); }

}  // namespace fsrv::client
