#include "client/menu.h"

#include <optional>
#include <string>
#include <variant>

#include "client/download.h"
#include "client/input.h"
#include "client/listing.h"
#include "client/output.h"
#include "client/upload.h"

namespace fsrv::client {

namespace {

// The first character of a whole line; an empty line gives its newline, a wrong choice.
// Otherwise how the session ended while the menu waited.
std::variant<char, session_end> read_choice(const client_context& context) {
  const typed line = read_line(context.watched_socket());
  if (line.status == input_status::connection_ended) return session_end::connection_lost;
  if (!line) return session_end::end_of_input;
  return line->empty() ? '\n' : line->front();
}

// Runs the entry for choice; nullopt when the menu goes on.
std::optional<session_end> run_entry(client_context& context, char choice) {
  switch (choice) {
    case '1': return show_listing(context).end;
    case '2': return receive_file(context);
    case '3': return send_file(context);
    case '4': return session_end::quit;
    case '5':
      if (!context.extended) break;
      context.verify = !context.verify;
      say("\nVerify transfers - %s\n", context.verify ? "on" : "off");
      return std::nullopt;
    default:
      break;
  }
  say("\nError....Wrong Choice !!\n");
  return std::nullopt;
}

}  // namespace

session_end run_menu(client_context& context) {
  for (;;) {
    say("Menu...\n1. List Directory  \n2. Read file \n3. Write file \n4. Quit \n");
    // Only an extended session can verify.
    if (context.extended) say("5. Verify transfers - %s \n", context.verify ? "on" : "off");
    say("\nPlease enter your choice - ");
    const std::variant<char, session_end> choice = read_choice(context);
    if (const session_end* end = std::get_if<session_end>(&choice)) return *end;
    say("\nSending choice - %c\n", std::get<char>(choice));
    if (const std::optional<session_end> end = run_entry(context, std::get<char>(choice)))
      return *end;
  }
}

}  // namespace fsrv::client
