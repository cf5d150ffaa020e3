#include "client/listing.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <span>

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

}  // namespace

std::optional<session_end> show_listing(client_context& context) {
  clear_terminal();
  const std::size_t size = protocol::build_list_request(std::span<char>(context.message));
  const request_outcome sent = send_request(context, size, "Error received from server...\n");
  if (sent == request_outcome::lost) return session_end::connection_lost;
  if (sent == request_outcome::refused) return std::nullopt;
  say("\n");
  // Every byte of the names is shown as it arrives; only the end marker ends the listing.
  const protocol::stream_result r = protocol::receive_stream(
      context.conn,
      [](const char* data, std::size_t n) {
        say_bytes(data, n);
        return true;
      },
      protocol::stream_pace::each_receive);
  if (!r.complete()) return session_end::connection_lost;
  // The user presses Enter: one line of input.
  if (!read_line()) return session_end::end_of_input;
  return std::nullopt;
}

}  // namespace fsrv::client
