#include "client/input.h"

#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "base/io.h"
#include "client/no_echo.h"

namespace fsrv::client {

namespace {

// The bytes read from standard input and not yet taken. Read with read(2) rather than
// through stdio, so that whether a read would wait is known.
std::string buffered;
std::size_t taken = 0;
bool input_ended = false;

constexpr int end_of_input = -1;
constexpr int connection_ended = -2;

// Waits until standard input can be read or the peer of also_watch has ended the
// connection; the latter gives false. Bytes the peer sends are not the end (over TLS a
// goodbye comes before the close): they stay for the next reader, and from then on only
// the peer's hang-up ends the wait.
bool wait_for_input(int also_watch) {
  short watched = POLLIN | POLLRDHUP;
  while (also_watch != no_watch) {
    pollfd fds[] = {{STDIN_FILENO, POLLIN, 0}, {also_watch, watched, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[0].revents != 0) return true;
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
    if (fds[1].revents != 0) watched = POLLRDHUP;
  }
  return true;
}

// The next byte of standard input, end_of_input at its end or on a read error, or
// connection_ended.
int next_byte(int also_watch) {
  if (taken == buffered.size() && !input_ended) {
    if (!wait_for_input(also_watch)) return connection_ended;
    char block[4096];
    const ssize_t n = base::read_some(STDIN_FILENO, block, sizeof block);
    buffered.assign(block, n > 0 ? static_cast<std::size_t>(n) : 0);
    taken = 0;
    input_ended = n <= 0;
  }
  if (taken == buffered.size()) return end_of_input;
  return static_cast<unsigned char>(buffered[taken++]);
}

typed none(int c) {
  return {c == connection_ended ? input_status::connection_ended : input_status::end_of_input, {}};
}

}  // namespace

typed read_line(int also_watch) {
  int c = next_byte(also_watch);
  if (c < 0) return none(c);
  typed line{input_status::text, {}};
  // A last line without its newline still counts as a line; the rest of a line that
  // has begun is there already or typed on, and is not watched for.
  for (; c >= 0 && c != '\n'; c = next_byte(no_watch)) line.text.push_back(static_cast<char>(c));
  return line;
}

typed read_secret_line() {
  const no_echo quiet;
  typed line = read_line();
  // The buffer is never read again before what was taken: no copy of the secret stays.
  explicit_bzero(buffered.data(), taken);
  return line;
}

typed read_word(int also_watch) {
  int c = next_byte(also_watch);
  while (c >= 0 && std::isspace(c)) c = next_byte(also_watch);
  if (c < 0) return none(c);
  typed word{input_status::text, {}};
  for (; c >= 0 && !std::isspace(c); c = next_byte(no_watch)) word.text.push_back(static_cast<char>(c));
  if (c >= 0) --taken;  // the white space stays
  return word;
}

void discard_line() {
  int c = next_byte(no_watch);
  while (c >= 0 && c != '\n') c = next_byte(no_watch);
}

}  // namespace fsrv::client
