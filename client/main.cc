#include <csignal>
#include <optional>

#include <netinet/in.h>

#include "base/net.h"
#include "client/connect.h"
#include "client/login_dialogue.h"
#include "client/menu.h"
#include "client/output.h"
#include "client/session.h"

int main(int argc, char** argv) {
  using namespace fsrv;
  using namespace fsrv::client;
  // A server that goes away mid-send is a failed send, reported as a lost connection.
  std::signal(SIGPIPE, SIG_IGN);
  client_context context;
  if (argc != 2) {
    say("Usage : %s <IP Address>\n", argv[0]);
    return 255;
  }
  const std::optional<in_addr> host = base::parse_ipv4(argv[1]);
  if (!host) {
    say("Not an IPv4 address in dotted-decimal form: %s\n", argv[1]);
    say("Usage : %s <IP Address>\n", argv[0]);
    return 255;
  }
  say("\033[2J");
  base::unique_fd sock = connect_to_server(*host, context.message);
  if (!sock) return 255;
  context.conn = protocol::connection(std::move(sock));
  if (!login_dialogue(context)) {
    say("Invalid User tries - 3 times...Exiting\n");
    quit_and_close(context);
    return 255;
  }
  run_menu(context);
}
