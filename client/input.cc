#include "client/input.h"

#include <cctype>
#include <cerrno>
#include <cstdio>

#include "client/no_echo.h"

namespace fsrv::client {

namespace {

// The next byte of standard input, or EOF at its end or on a read error. A read cut
// short by a signal is tried again.
int next_byte() {
  for (;;) {
    const int c = std::fgetc(stdin);
    if (c != EOF || !std::ferror(stdin) || errno != EINTR) return c;
    std::clearerr(stdin);
  }
}

}  // namespace

std::optional<std::string> read_line() {
  std::string line;
  int c = next_byte();
  if (c == EOF) return std::nullopt;
  // A last line without its newline still counts as a line.
  for (; c != EOF && c != '\n'; c = next_byte()) line.push_back(static_cast<char>(c));
  return line;
}

std::optional<std::string> read_secret_line() {
  const no_echo quiet;
  return read_line();
}

std::optional<std::string> read_word() {
  int c = next_byte();
  while (c != EOF && std::isspace(c)) c = next_byte();
  if (c == EOF) return std::nullopt;
  std::string word;
  for (; c != EOF && !std::isspace(c); c = next_byte()) word.push_back(static_cast<char>(c));
  if (c != EOF) std::ungetc(c, stdin);
  return word;
}

void discard_line() {
  int c = next_byte();
  while (c != EOF && c != '\n') c = next_byte();
}

}  // namespace fsrv::client
