#pragma once

namespace fsrv::announcer {

// The announcer's trace on standard output, flushed after every message so that it can
// be followed from a log file.
void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A failed system call on the error output: "call: the system's error text".
void report_error(const char* call, int error);

}  // namespace fsrv::announcer
