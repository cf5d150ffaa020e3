#include "client/listing.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/input.h"
#include "client/listing_columns.h"
#include "client/listing_display.h"
#include "client/output.h"
#include "client/request.h"
#include "protocol/sized_stream.h"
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

void say_text(const std::string& text) {
  if (!text.empty()) say_bytes(text.data(), text.size());
}

// The menu's listing: the names as they come, the entries in columns, the size column as
// wide as the widest size so far.
listing_shower on_screen() {
  auto size_width = std::make_shared<std::size_t>(1);
  const std::time_t now = std::time(nullptr);
  return {say_text, [size_width, now](std::span<const protocol::listing_entry> entries) {
            say_text(listing_columns(entries, now, *size_width));
          }};
}

}  // namespace

command_result list_directory(client_context& context, const listing_shower& show,
                              const protocol::list_params& params) {
  const std::string request = context.session.dialect->list_request(context.session.message, params);
  const request_result sent = send_request(context, request, "Error received from server...\n");
  if (sent.outcome != request_outcome::accepted) return result_of(sent);
  context.events->step("\n");
  // The names as a terminal may show them.
  listing_display display;
  const protocol::client_answer listed = context.session.dialect->receive_listing(
      context.session.conn, params,
      {[&](const char* data, std::size_t n) { show.names(display.take(data, n)); }, show.entries});
  show.names(display.finish());
  request_result r(listed.kind);
  r.malformed = listed.malformed;
  return result_of(r);
}

listing_result show_listing(client_context& context) {
  clear_terminal();
  // The menu's columns show each entry's details.
  const protocol::list_params with_details{true};
  const command_result listed = list_directory(context, on_screen(), with_details);
  if (listed.ends) return {listed.ends, std::nullopt};
  if (!listed.done()) return {std::nullopt, listed.refusal};
  // The user presses Enter: one line of input.
  if (!read_line()) return {session_end::end_of_input, std::nullopt};
  return {};
}

}  // namespace fsrv::client
