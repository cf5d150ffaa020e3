#pragma once

#include <cstddef>

namespace fsrv::client {

// The client's messages: standard output for everything the user reads, the error
// output for the system error reports of the connection set-up. Each message is
// flushed at once (prompts have no newline).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes n bytes to standard output exactly as they are (NUL bytes included), flushed.
void say_bytes(const char* data, std::size_t n);

}  // namespace fsrv::client
