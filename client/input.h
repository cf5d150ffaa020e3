#pragma once

#include <optional>
#include <string>

namespace fsrv::client {

// Every read of standard input goes through these, over one buffer, so that what one
// prompt leaves in the input is what the next one reads.

// Reads one line without its newline; nullopt at end of input.
std::optional<std::string> read_line();

// Reads one line without echoing it when standard input is a terminal (the terminal is
// restored on every path, Ctrl-C included); a plain line otherwise.
std::optional<std::string> read_secret_line();

// Skips leading white space and reads one word; the white space that ended it stays in
// the input. nullopt at end of input before any word.
std::optional<std::string> read_word();

// Drops what is left of the current line, its newline included.
void discard_line();

}  // namespace fsrv::client
