#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/output.h"

// Takes the server's trace into memory while it lives (for tests linking server_core).
struct captured_trace {
  captured_trace() : stream(::open_memstream(&data, &size)) { set_trace_stream(stream); }
  ~captured_trace() {
    set_trace_stream(nullptr);
    std::fclose(stream);
    std::free(data);
  }
  captured_trace(const captured_trace&) = delete;
  captured_trace& operator=(const captured_trace&) = delete;
  std::string text() {
    std::fflush(stream);
    return std::string(data, size);
  }
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* stream;
};
