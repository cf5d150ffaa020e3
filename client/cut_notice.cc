#include "client/cut_notice.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string_view>

#include "client/part_file.h"

namespace fsrv::client {

namespace {

// The words of the transfer that runs, ready before it starts: a signal handler may
// not allocate. armed says they are whole; part_fd, when not -1, is the part whose size
// goes between before and after.
constexpr std::size_t words_room = 2048;
struct signal_words {
  char before[words_room] = {};
  char after[words_room] = {};
  std::atomic<int> part_fd{-1};
  std::atomic<bool> armed{false};
};
constinit signal_words words;

// n in decimal into out (room for 20 digits): the number of characters.
std::size_t decimal(std::uint64_t n, char* out) {
  char digits[20];
  std::size_t count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  for (std::size_t i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  return count;
}

// Async-signal-safe: fstat, write and plain copies.
void say_what_was_kept() {
  if (!words.armed.load()) return;
  char line[2 * words_room + 20];
  std::size_t n = ::strnlen(words.before, words_room);
  std::memcpy(line, words.before, n);
  if (const int fd = words.part_fd.load(); fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    n += decimal(static_cast<std::uint64_t>(st.st_size), line + n);
  }
  const std::size_t tail = ::strnlen(words.after, words_room);
  std::memcpy(line + n, words.after, tail);
  n += tail;
  static_cast<void>(::write(STDERR_FILENO, line, n));
}

// The last part of a path, as a command without a second name takes it.
std::string_view last_part(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "get --resume NAME", with LOCAL where it is not the one the command takes by itself.
std::string get_command(const std::string& name, const std::string& local) {
  std::string command = "get --resume " + name;
  if (local != last_part(name)) command += " " + local;
  return command;
}

std::string put_command(const std::string& local, const std::string& name) {
  std::string command = "put --resume " + local;
  if (name != last_part(local)) command += " " + name;
  return command;
}

std::string download_after(const std::string& name, const std::string& local) {
  return " bytes - '" + get_command(name, local) + "' continues it\n";
}

// Copies text into a field of words_room, cut where it does not fit.
void copy_field(char (&field)[words_room], const std::string& text) {
  const std::size_t n = std::min(text.size(), words_room - 1);
  std::memcpy(field, text.data(), n);
  field[n] = '\0';
}

}  // namespace

void cut_notice::arm(int part_fd, const std::string& before, const std::string& after) {
  words.armed.store(false);
  // A progress line may stand on the terminal: the words take its place.
  copy_field(words.before, (::isatty(STDERR_FILENO) == 1 ? "\r\033[K" : "") + before);
  copy_field(words.after, after);
  words.part_fd.store(part_fd);
  words.armed.store(true);
  on_signal_.emplace(say_what_was_kept);
}

cut_notice::~cut_notice() {
  on_signal_.reset();
  words.armed.store(false);
}

cut_notice::cut_notice(int part_fd, const std::string& name, const std::string& local) {
  arm(part_fd, local + std::string(part_suffix) + " holds ", download_after(name, local));
}

cut_notice::cut_notice(const std::string& line) { arm(-1, line + "\n", ""); }

std::string cut_notice::download_text(const std::string& name, const std::string& local,
                                      std::uint64_t held) {
  std::string text = local + std::string(part_suffix) + " holds " + std::to_string(held) +
                     download_after(name, local);
  text.pop_back();  // the newline, which the line's printer adds
  return text;
}

std::string cut_notice::upload_text(const std::string& local, const std::string& name) {
  return "the server may keep what it received of " + name + " - '" + put_command(local, name) +
         "' may continue it";
}

}  // namespace fsrv::client
