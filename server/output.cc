#include "server/output.h"

#include <cstdarg>

namespace {
std::FILE* trace_stream = nullptr;
}

void trace(const char* format, ...) {
  std::FILE* out = trace_stream ? trace_stream : stdout;
  va_list args;
  va_start(args, format);
  std::vfprintf(out, format, args);
  va_end(args);
  std::fflush(out);
}

void set_trace_stream(std::FILE* stream) { trace_stream = stream; }
