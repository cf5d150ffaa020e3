#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace fsrv::client {

// The commands a run takes on the command line after the address, or one a line from a
// batch file:
//   ls [-l]           list the served directory, one name a line (-l: with each entry's
//                     type, size and time, as ls -l lines them up)
//   get NAME [LOCAL]  download the server's NAME into LOCAL (default: NAME's last part)
//   put LOCAL [NAME]  upload the local file LOCAL as NAME (default: LOCAL's last part)
// get and put take --resume among their words: continue that transfer where it was cut
// (on the command line the client's own --resume does it for all of them).
enum class verb { ls, get, put };

struct command {
  verb what = verb::ls;
  std::string name;    // get: the server's file; put: the local file
  std::string target;  // get: the local file; put: the server's name
  bool resume = false;  // get, put: continue a cut transfer
  bool target_given = false;  // the other name was given, not taken from name
  bool details = false;  // ls: each entry's type, size and time (ls -l)
  // The command as its messages name it: "ls", "ls -l", "get report.pdf", "put notes.txt".
  std::string label() const;
};

// Whether word names a command: ls, get or put.
bool is_command_word(std::string_view word);

// Why the commands would not do, for a usage message; line is the batch file's line
// (from 1), 0 for the command line.
struct command_error {
  std::size_t line = 0;
  std::string message;
};

using parsed_commands = base::result<std::vector<command>, command_error>;

// The command words of the command line: each command word (ls, get, put) starts a new
// command, and the words up to the next one are its names: "get a get b put c".
parsed_commands parse_command_words(const std::vector<std::string>& words);

// A batch file's text: one command a line, its words split as a shell splits them
// (split_batch_line); blank lines and comments are skipped.
parsed_commands parse_batch(std::string_view text);

// One line's words. Blanks (spaces and tabs) separate words; '...' keeps everything in
// it as it is; "..." too, but for a backslash before " or \, which stands for that
// character; outside quotes a backslash stands for the character after it; a word that
// begins with # begins a comment, which runs to the end of the line. A CR at the end of
// the line (a file saved on Windows) is dropped. The error says what is wrong: a quote
// left open, a backslash at the end of the line, a NUL or another control byte (a tab
// only separates words).
base::result<std::vector<std::string>, std::string> split_batch_line(std::string_view line);

}  // namespace fsrv::client
