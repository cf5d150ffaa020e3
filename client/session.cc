#include "client/session.h"

#include <cstdlib>

#include "client/output.h"

namespace fsrv::client {

bool quit_and_close(client_context& context) {
  const std::size_t size = protocol::build_quit_request(context.message);
  const bool sent = context.conn.open() && context.conn.send_all(context.message, size);
  context.conn.close();
  return sent;
}

void end_of_input(client_context& context, int status) {
  say("\nEnd of input...closing the socket !!\n");
  quit_and_close(context);
  std::exit(status);
}

void connection_lost(client_context& context) {
  say("\nThe connection to the server was lost...exiting !!\n");
  context.conn.close();
  std::exit(255);
}

}  // namespace fsrv::client
