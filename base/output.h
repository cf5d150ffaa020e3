#pragma once

#include <cstdarg>
#include <cstddef>

// The one output helper of the programs: each message is formatted first and then
// written whole, in one write, so that nothing is left in a buffer (many messages have
// no newline) and messages of different processes sharing a descriptor never mix.
namespace fsrv::base {

void print(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void vprint(int fd, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

// Writes n bytes exactly as they are (NUL bytes included).
void print_bytes(int fd, const char* data, std::size_t n);

// "call: the system's error text" and a newline, on fd.
void print_error(int fd, const char* call, int error);

}  // namespace fsrv::base
