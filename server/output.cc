/*
 * Formats the server's messages and writes them to two descriptors held in process-wide variables,
 * one for the trace and one for errors. Trace text goes straight out, while an error line is built
 * as a string first so that the session tag can precede it. Neither path escapes its arguments;
 * report_error passes its subject through shown, and other callers do so themselves.
 */
#include "server/output.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/output.h"
#include "base/text.h"

namespace fsrv::server {

namespace {

int trace_fd = STDOUT_FILENO;
int error_fd = STDERR_FILENO;
int session_pid = 0;

std::string vformat(const char* format, va_list args) {
  // The measuring call below uses up args, so the writing call needs its own copy.
  va_list again;
  va_copy(again, args);
  const int size = std::vsnprintf(nullptr, 0, format, args);
  std::string text(size > 0 ? static_cast<std::size_t>(size) : 0, '\0');
  // The string's own terminating NUL takes the one vsnprintf writes.
  if (size > 0) std::vsnprintf(text.data(), text.size() + 1, format, again);
  va_end(again);
  return text;
}

}  // namespace

void trace(const char* format, ...) {
  va_list args;
  va_start(args, format);
  base::vprint(trace_fd, format, args);
  va_end(args);
}

std::string trace_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = vformat(format, args);
  va_end(args);
  return text;
}

std::string shown(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  while (!bytes.empty()) {
    // Length 0 sends one byte to the escapes below. A backslash is forced there, so a name holding
    // the two characters \n shows as \\n, distinct from a real newline.
    const std::size_t length = bytes[0] == '\\' ? 0 : base::printable_char_length(bytes);
    if (length != 0) {
      text += bytes.substr(0, length);
      bytes.remove_prefix(length);
      continue;
    }
    // Unsigned, because b >> 4 indexes hex: 0x9b gives 9 and b, where a negative char would index
    // before the array.
    const auto b = static_cast<unsigned char>(bytes[0]);
    bytes.remove_prefix(1);
    if (b == '\\') {
      text += "\\\\";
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

void report_error(const char* call, int error, std::string_view subject) {
  if (subject.empty())
    report("%s: %s\n", call, std::strerror(error));
  else
    report("%s: %s: %s\n", call, shown(subject).c_str(), std::strerror(error));
}

void report(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = vformat(format, args);
  va_end(args);
  // Zero means no tag is set. The text is never used as a format again, so a percent sign in it
  // stays literal.
  if (session_pid == 0)
    base::print_bytes(error_fd, text.data(), text.size());
  else
    base::print(error_fd, "session %d: %s", session_pid, text.c_str());
}

void set_session_tag(int pid) { session_pid = pid; }

void set_trace_fd(int fd) { trace_fd = fd < 0 ? STDOUT_FILENO : fd; }

void set_error_fd(int fd) { error_fd = fd < 0 ? STDERR_FILENO : fd; }

}  // namespace fsrv::server
