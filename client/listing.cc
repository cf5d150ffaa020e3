#include "client/listing.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string>
#include <string_view>

#include "base/text.h"

#include "client/input.h"
#include "client/output.h"
#include "client/request.h"
#include "protocol/stream.h"

extern char** environ;

namespace fsrv::client {

namespace {

// Clears the terminal with the "clear" command, run directly (no shell); where it is
// missing, nothing happens.
void clear_terminal() {
  char name[] = "clear";
  char* const argv[] = {name, nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, name, nullptr, nullptr, argv, environ) != 0) return;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The names of a listing as a terminal may show them, as ls does: a control character
// (a C1 control in UTF-8 included) becomes one '?', and so does every byte of malformed
// UTF-8, so that no name a user gave a file, nor any byte of a hostile server, reaches
// the terminal as an escape sequence; printable characters and the newlines between
// names stay as they are. A character split across two receives is held until it is
// whole.
class listing_display {
 public:
  // What to show of the next bytes received.
  std::string take(const char* data, std::size_t n) {
    held_.append(data, n);
    std::string shown;
    shown.reserve(held_.size());
    std::string_view rest = held_;
    while (!rest.empty()) {
      if (const std::size_t printable = base::printable_char_length(rest); printable > 0) {
        shown.append(rest.substr(0, printable));
        rest.remove_prefix(printable);
      } else if (rest.front() == '\n') {
        shown += '\n';
        rest.remove_prefix(1);
      } else if (base::utf8_cut_short(rest)) {
        break;
      } else {
        shown += '?';
        rest.remove_prefix(std::max<std::size_t>(base::utf8_sequence_length(rest), 1));
      }
    }
    held_.erase(0, held_.size() - rest.size());
    return shown;
  }
  // What to show of bytes held at the end: a character that never came whole.
  std::string finish() {
    std::string shown(held_.size(), '?');
    held_.clear();
    return shown;
  }

 private:
  std::string held_;  // the start of a character still cut short
};

void say_text(const std::string& text) {
  if (!text.empty()) say_bytes(text.data(), text.size());
}

}  // namespace

command_result list_directory(client_context& context, const listing_shower& show) {
  const std::size_t size = protocol::build_list_request(std::span<char>(context.message));
  const request_outcome sent = send_request(context, size, "Error received from server...\n");
  if (sent != request_outcome::accepted) return result_of(sent);
  say("\n");
  // The names are shown as they arrive; only the end marker ends the listing.
  listing_display display;
  const protocol::stream_result r = protocol::receive_stream(
      context.conn,
      [&](const char* data, std::size_t n) {
        show(display.take(data, n));
        return true;
      },
      protocol::stream_pace::each_receive);
  show(display.finish());
  if (!r.complete()) return lost_connection();
  return {exit_status::done, std::nullopt, {}, r.bytes};
}

std::optional<session_end> show_listing(client_context& context) {
  clear_terminal();
  const command_result listed = list_directory(context, say_text);
  if (listed.ends) return *listed.ends;
  if (!listed.done()) return std::nullopt;
  // The user presses Enter: one line of input.
  if (!read_line()) return session_end::end_of_input;
  return std::nullopt;
}

}  // namespace fsrv::client
