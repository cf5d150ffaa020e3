#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fsrv::client {

// Text from the server as a terminal may show it, as ls does: a control character (a C1
// control in UTF-8 included) becomes one '?', and so does every byte of malformed UTF-8,
// so that no name a user gave a file, nor any byte of a hostile server, reaches the
// terminal as an escape sequence; printable characters stay as they are.

// Text shown as it arrives, the names of a plain listing say: a character split across
// two receives is held until it is whole.
class listing_display {
 public:
  // keep_newlines: a newline stays as it is (between the names of a plain listing), or is
  // a '?' (in a text that is to stay on one line).
  explicit listing_display(bool keep_newlines = true) : keep_newlines_(keep_newlines) {}

  // What to show of the next bytes received.
  std::string take(std::string_view bytes);
  std::string take(const char* data, std::size_t n) { return take(std::string_view(data, n)); }
  // What to show of bytes held at the end: a character that never came whole.
  std::string finish();

 private:
  bool keep_newlines_;
  std::string held_;  // the start of a character still cut short
};

// One whole text (a name, a refusal's reason) as one line: a newline in it is a '?' too.
std::string printable_text(std::string_view text);

}  // namespace fsrv::client
