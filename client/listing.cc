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

// The names as they arrive, as a terminal may show them; only the end marker ends the
// listing. false when the connection was lost first.
bool show_plain_listing(client_context& context, const listing_shower& show) {
  listing_display display;
  const protocol::stream_result r = protocol::receive_stream(
      context.conn,
      [&](const char* data, std::size_t n) {
        show.names(display.take(data, n));
        return true;
      },
      protocol::stream_pace::each_receive);
  show.names(display.finish());
  return r.complete();
}

// The listing's length, then its entries, each batch shown as it completes: no more than
// a receive's worth and one entry cut short are ever held.
request_result show_sized_listing(client_context& context, const listing_shower& show) {
  const std::optional<std::string> length_bytes = receive_bytes(context, 8);
  if (!length_bytes) return request_outcome::lost;
  const std::uint64_t length = protocol::get_u64(std::span<const char, 8>(length_bytes->data(), 8));
  if (length > protocol::max_listing_size)
    return malformed("a listing of " + std::to_string(length) +
                                  " bytes, more than the " +
                                  std::to_string(protocol::max_listing_size) +
                                  " a listing may have");
  std::string held;  // the start of an entry still cut short
  std::vector<protocol::listing_entry> batch;
  bool broken = false;
  const protocol::sized_result r = protocol::receive_exact(
      context.conn, length,
      [&](const char* data, std::size_t n) {
        held.append(data, n);
        std::size_t at = 0;
        for (;;) {
          protocol::parsed<protocol::listing_entry> e =
              protocol::parse_listing_entry(std::string_view(held).substr(at));
          if (e.status == protocol::parse_status::incomplete) break;
          if (e.status == protocol::parse_status::malformed) {
            broken = true;
            return false;
          }
          at += e.used;
          batch.push_back(std::move(e.value));
        }
        held.erase(0, at);
        if (!batch.empty()) show.entries(batch);
        batch.clear();
        return true;
      },
      protocol::stream_pace::gather, protocol::sink_refusal::stop);
  if (broken || (r.complete() && !held.empty()))
    return malformed("a listing whose entries do not fill its " + std::to_string(length) +
                                  " bytes");
  if (!r.complete()) return request_outcome::lost;
  return request_outcome::accepted;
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

command_result list_directory(client_context& context, const listing_shower& show) {
  const std::size_t size = protocol::build_list_request(std::span<char>(context.message));
  const request_result sent = send_request(context, size, "Error received from server...\n");
  if (sent.outcome != request_outcome::accepted) return result_of(sent);
  context.events->step("\n");
  if (!context.extended) {
    if (!show_plain_listing(context, show)) return lost_connection();
    return {};
  }
  return result_of(show_sized_listing(context, show));
}

listing_result show_listing(client_context& context) {
  clear_terminal();
  const command_result listed = list_directory(context, on_screen());
  if (listed.ends) return {listed.ends, std::nullopt};
  if (!listed.done()) return {std::nullopt, listed.refusal};
  // The user presses Enter: one line of input.
  if (!read_line()) return {session_end::end_of_input, std::nullopt};
  return {};
}

}  // namespace fsrv::client
