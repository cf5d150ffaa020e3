/*
 * Turns the printf-style calls of the transfer code into finished strings and hands them to the
 * front end's show_step or show_notice.
 */
#include "client/transfer_events.h"

#include <cstdarg>
#include <cstdio>

namespace fsrv::client {

namespace {

__attribute__((format(printf, 1, 0))) std::string formatted(const char* format, va_list args) {
  // Measuring uses up a va_list, so it gets a copy and args stays fresh for the writing pass.
  va_list again;
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  return text;
}

}  // namespace

void transfer_events::step(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = formatted(format, args);
  va_end(args);
  show_step(text);
}

void transfer_events::notice(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string line = formatted(format, args);
  va_end(args);
  show_notice(line);
}

}  // namespace fsrv::client
