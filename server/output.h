#pragma once

#include <cstdio>

// The server's trace: everything it prints goes through here, flushed after every
// message (many have no newline) so that it can be followed from a file or a pipe.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Sends the trace elsewhere (tests capture it); nullptr restores standard output.
void set_trace_stream(std::FILE* stream);
