#pragma once

#include <cstdarg>
#include <cstddef>

namespace fsrv::client {

// The client's own texts, not the concern of any front end: standard output carries what
// the user reads, the error output the system error reports; each is flushed at once
// (prompts have no newline). The menu, its prompts, and the command line read before any
// session use these directly.
void say(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_error(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Writes n bytes to standard output exactly as they are (NUL bytes included), flushed.
void say_bytes(const char* data, std::size_t n);

// On the error output as given, in the menu and in a run of commands alike: a note of
// its own (a transfer's summary, a prompt, a progress line).
void tell(const char* format, ...) __attribute__((format(printf, 1, 2)));

// What a command yields, on standard output exactly as it is: the names of ls.
void yield(const char* data, std::size_t n);

// Which front end is in charge. The menu shows its texts as say does. A run of commands
// keeps standard output for what its commands yield: there the menu's texts, which trace
// the protocol, go to the error output with --verbose and nowhere otherwise; --quiet
// keeps nothing but the failures there.
enum class output_mode { menu, commands, verbose_commands, quiet_commands };

// Where the texts of what the menu and a run of commands share (the address, the
// connection set-up, the login, the session's end) go, as the front end in charge says:
// made once by the program for its front end and handed to that code, so that no text
// depends on a setting of the whole program.
class output {
 public:
  explicit output(output_mode mode = output_mode::menu) : mode_(mode) {}

  // One of the menu's texts, on standard output (say) or the error output (say_error) in
  // the menu; in a run of commands as the mode says.
  void say(const char* format, ...) const __attribute__((format(printf, 2, 3)));
  void say_error(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // For a run of commands, on the error output whatever its mode: a failure as one line,
  // "fsrv-client: " and the text. In the menu, whose own texts say it, nothing.
  void complain(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // What the user must know, whatever the mode (the server is busy and is tried again):
  // in the menu one of its texts, after an empty line, on standard output; in a run of
  // commands one line on the error output (not with --quiet, once with --verbose).
  void notice(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // For a run of commands, after a failure, on the error output even with --quiet: what
  // it kept and the command that goes on from there. The menu has texts of its own for it.
  void hint(const char* format, ...) const __attribute__((format(printf, 2, 3)));

  // For the menu only, one line on the error output and only when that is a terminal:
  // what the fixed texts of the connection set-up leave out (where and why it failed,
  // what a wait is for). A script or a peer that reads the menu's output sees its texts
  // alone.
  void explain(const char* format, ...) const __attribute__((format(printf, 2, 3)));

 private:
  // Where the menu's texts go that the menu shows on menu_fd; -1 for nowhere.
  int menu_text_fd(int menu_fd) const;
  // A menu text, where the mode sends the texts the menu shows on menu_fd.
  void say_to(int menu_fd, const char* format, va_list args) const
      __attribute__((format(printf, 3, 0)));

  output_mode mode_;
};

}  // namespace fsrv::client
