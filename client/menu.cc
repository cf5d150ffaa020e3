#include "client/menu.h"

#include <cstdlib>
#include <optional>
#include <string>

#include "client/download.h"
#include "client/input.h"
#include "client/listing.h"
#include "client/output.h"
#include "client/upload.h"

namespace fsrv::client {

namespace {

// The first character of a whole line; an empty line gives its newline, a wrong choice.
char read_choice(client_context& context) {
  const std::optional<std::string> line = read_line();
  if (!line) end_of_input(context, 0);
  return line->empty() ? '\n' : line->front();
}

[[noreturn]] void quit(client_context& context) {
  say("\nExiting...closing the socket !!\n");
  if (!quit_and_close(context)) connection_lost(context);
  std::exit(0);
}

}  // namespace

void run_menu(client_context& context) {
  for (;;) {
    say("Menu...\n1. List Directory  \n2. Read file \n3. Write file \n4. Quit \n");
    say("\nPlease enter your choice - ");
    const char choice = read_choice(context);
    say("\nSending choice - %c\n", choice);
    switch (choice) {
      case '1': show_listing(context); break;
      case '2': receive_file(context); break;
      case '3': send_file(context); break;
      case '4': quit(context);
      default: say("\nError....Wrong Choice !!\n"); break;
    }
  }
}

}  // namespace fsrv::client
