#pragma once

#include <string>
#include <string_view>

// The server's trace on standard output, the only log: every message goes through here,
// written whole in one write (many have no newline) so that it can be followed from a
// file or a pipe.
namespace fsrv::server {

void trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A trace message formatted now, to be traced later (the reason a request was refused).
std::string trace_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

// A peer's bytes (request text, file names) as the trace shows them: valid UTF-8 text as
// it is, a backslash doubled, '\n', '\r' and '\t' as such escapes, and every other
// byte (C0 controls, DEL, C1 controls, bytes that are not UTF-8) as "\xHH", so that no
// peer can put a line or a terminal control of its own into the trace.
std::string shown(std::string_view bytes);

// A failed system call on the error output: "call: the system's error text", or
// "call: subject: the system's error text" naming the file or port it concerns.
void report_error(const char* call, int error, std::string_view subject = {});

// A message of its own on the error output (a warning about the settings, say).
void report(const char* format, ...) __attribute__((format(printf, 1, 2)));

// From now on every error line starts with "session PID: ", to tell the sessions that
// run at once apart.
void set_session_tag(int pid);

// Sends the trace to another descriptor (tests capture it); -1 restores standard output.
void set_trace_fd(int fd);
// The same for the error output; -1 restores standard error.
void set_error_fd(int fd);

}  // namespace fsrv::server
