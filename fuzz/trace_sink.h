#pragma once

#include <cstdio>
#include <cstdlib>

#include "server/output.h"

// The server's trace is not wanted while fuzzing: it goes to /dev/null, opened once.
inline void silence_trace() {
  static std::FILE* null_stream = std::fopen("/dev/null", "we");
  if (!null_stream) {
    std::perror("fopen: /dev/null");
    std::abort();
  }
  set_trace_stream(null_stream);
}
