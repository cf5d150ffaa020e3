#include <csignal>
#include <vector>

#include "protocol/connection.h"
#include "server/config.h"
#include "server/listener.h"
#include "server/output.h"
#include "server/served_tree.h"
#include "server/session.h"

int main() {
  // A client that goes away mid-send is a failed send, never the end of the server.
  std::signal(SIGPIPE, SIG_IGN);
  // An upload past the file size limit is a failed write, never the end of the server.
  std::signal(SIGXFSZ, SIG_IGN);
  std::vector<char> receive_buffer(receive_buffer_size);
  std::optional<server_config> config = read_config();
  if (!config) return 255;
  std::optional<served_tree> tree = open_served_tree(*config);
  if (!tree) return 255;
  const server_context server{std::move(*config), std::move(*tree)};
  const unique_fd listener = open_listener(server.config.port_text);
  if (!listener) return 255;
  login_record login;
  for (;;) {
    trace("Waiting for a new conection....\n");
    unique_fd client = accept_client(listener.get());
    if (!client) return 255;
    connection conn(std::move(client));
    serve_connection(conn, server, login, receive_buffer);
  }
}
