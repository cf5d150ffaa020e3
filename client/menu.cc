#include "client/menu.h"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/output.h"
#include "client/download.h"
#include "client/input.h"
#include "client/listing.h"
#include "client/output.h"
#include "client/upload.h"

namespace fsrv::client {

namespace {

// The menu's way with what transfers tell: its texts on standard output as they are, a
// notice after an empty line, and the question of a part asked at the file prompt.
class menu_events final : public transfer_events {
 public:
  // Yes: the next word, as the file prompt reads names, starts with y or Y.
  bool continue_part(const std::string& part, std::uint64_t held) override {
    base::print(STDOUT_FILENO, "\n%s holds %llu bytes of an earlier download - continue it? (y/n) - ",
                part.c_str(), static_cast<unsigned long long>(held));
    const typed word = read_word();
    return word && !word->empty() && (word->front() == 'y' || word->front() == 'Y');
  }
  bool shows_progress() const override { return true; }
  bool tells_cuts() const override { return false; }

 private:
  void show_step(std::string_view text) override {
    base::print_bytes(STDOUT_FILENO, text.data(), text.size());
  }
  void show_notice(std::string_view line) override {
    base::print(STDOUT_FILENO, "\n%.*s\n", static_cast<int>(line.size()), line.data());
  }
};

// The first character of a whole line; an empty line gives its newline, a wrong choice.
// Otherwise how the session ended while the menu waited.
std::variant<char, session_end> read_choice(const client_context& context) {
  const typed line = read_line(context.session.watched_socket());
  if (line.status == input_status::connection_ended) return session_end::connection_lost;
  if (!line) return session_end::end_of_input;
  return line->empty() ? '\n' : line->front();
}

// Runs the entry for choice; nullopt when the menu goes on.
std::optional<session_ending> run_entry(client_context& context, char choice) {
  switch (choice) {
    case '1': return show_listing(context).end;
    case '2': return receive_file(context);
    case '3': return send_file(context);
    case '4': return session_end::quit;
    case '5':
      if (!context.session.dialect->verifies()) break;
      context.settings.verify = !context.settings.verify;
      say("\nVerify transfers - %s\n", context.settings.verify ? "on" : "off");
      return std::nullopt;
    default:
      break;
  }
  say("\nError....Wrong Choice !!\n");
  return std::nullopt;
}

// The menu and the entries chosen, until the session ends.
session_ending run_entries(client_context& context) {
  for (;;) {
    say("Menu...\n1. List Directory  \n2. Read file \n3. Write file \n4. Quit \n");
    // Only a session whose dialect verifies has the entry.
    if (context.session.dialect->verifies())
      say("5. Verify transfers - %s \n", context.settings.verify ? "on" : "off");
    say("\nPlease enter your choice - ");
    const std::variant<char, session_end> choice = read_choice(context);
    if (const session_end* end = std::get_if<session_end>(&choice)) return *end;
    say("\nSending choice - %c\n", std::get<char>(choice));
    if (std::optional<session_ending> end = run_entry(context, std::get<char>(choice)))
      return std::move(*end);
  }
}

}  // namespace

session_ending run_menu(client_context& context) {
  menu_events events;
  context.events = &events;
  session_ending end = run_entries(context);
  context.events = nullptr;
  return end;
}

}  // namespace fsrv::client
