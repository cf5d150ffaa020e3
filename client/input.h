#pragma once

#include <string>

namespace fsrv::client {

// Every read of standard input goes through these, over one buffer, so that what one
// prompt leaves in the input is what the next one reads.

enum class input_status { text, end_of_input, connection_ended };

// What a read brought: text, or why there is none.
struct typed {
  input_status status = input_status::end_of_input;
  std::string text;
  explicit operator bool() const { return status == input_status::text; }
  const std::string& operator*() const { return text; }
  const std::string* operator->() const { return &text; }
};

// No socket to watch while waiting.
inline constexpr int no_watch = -1;

// Each read that has to wait for input watches the socket also_watch meanwhile, when one
// is given: when its peer ends the connection first, the read gives up at once with
// connection_ended. Bytes the peer sends are left in the socket.

// Reads one line without its newline.
typed read_line(int also_watch = no_watch);

// Reads one line without echoing it when standard input is a terminal (the terminal is
// restored on every path, Ctrl-C included); a plain line otherwise.
typed read_secret_line();

// Skips leading white space and reads one word; the white space that ended it stays in
// the input.
typed read_word(int also_watch = no_watch);

// Drops what is left of the current line, its newline included.
void discard_line();

}  // namespace fsrv::client
