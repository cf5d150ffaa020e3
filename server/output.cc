#include "server/output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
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

std::string trace_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // The string's own terminating NUL takes the one vsnprintf writes.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

std::string shown(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (b == '\\') {
      text += "\\\\";
    } else if (b >= 0x20 && b < 0x7f) {
      text += c;
    } else if (b == '\n') {
      text += "\\n";
    } else if (b == '\r') {
      text += "\\r";
    } else if (b == '\t') {
      text += "\\t";
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      text += "\\x";
      text += hex[b >> 4];
      text += hex[b & 0xf];
    }
  }
  return text;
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
