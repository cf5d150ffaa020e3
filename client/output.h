#pragma once

#include <cstddef>

namespace fsrv::client {

// The client's messages. In the menu, standard output carries everything the user reads
// and the error output the system error reports of the connection set-up; each message
// is flushed at once (prompts have no newline).
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes n bytes to standard output exactly as they are (NUL bytes included), flushed.
void say_bytes(const char* data, std::size_t n);

// Where say, say_error and say_bytes go. The menu shows them as above. A run of commands
// keeps standard output for what its commands yield: there the menu's texts, which trace
// the protocol, go to the error output with --verbose and nowhere otherwise; --quiet
// keeps nothing but the failures there.
enum class output_mode { menu, commands, verbose_commands, quiet_commands };
void set_output_mode(output_mode mode);

// For a run of commands, on the error output whatever the mode says: a failure as one
// line, "fsrv-client: " and the text (complain), or a note of its own, as given (tell: a
// transfer's summary, a prompt; in the menu too, a progress line). In the menu, whose own
// texts say it, complain shows nothing.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));
void tell(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What the user must know of a transfer, whatever the mode (a part continued, one that
// starts again): in the menu one of its texts, after an empty line, on standard output;
// in a run of commands one line on the error output (not with --quiet, once with
// --verbose).
void notice(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For a run of commands, after a failure, on the error output even with --quiet: what it
// kept and the command that goes on from there. The menu has texts of its own for it.
void hint(const char* format, ...) __attribute__((format(printf, 1, 2)));

// For the menu only, one line on the error output and only when that is a terminal: what
// the fixed texts of the connection set-up leave out (where and why it failed, what a
// wait is for). A script or a peer that reads the menu's output sees its texts alone.
void explain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What a command yields, on standard output exactly as it is: the names of ls.
void yield(const char* data, std::size_t n);

}  // namespace fsrv::client
