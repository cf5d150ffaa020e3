#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "protocol/connection.h"
#include "server/config.h"
#include "server/served_tree.h"

namespace fsrv::server {

// Capacity of the user name, password and file name fields of the login record.
inline constexpr std::size_t field_capacity = 29;
// The server receives every request into a buffer of this size.
inline constexpr std::size_t receive_buffer_size = 1024;

// Who is logged in on a connection.
struct login_record {
  int auth_level = 0;  // 0 nothing given, 1 user name given, 2 logged in
  char user_name[field_capacity + 1] = {};
  char password[field_capacity + 1] = {};
  char access_right = 0;  // 's' marks a special user
  char file_name[field_capacity + 1] = {};
};

// What the server knows for its whole life: the settings and the tree it serves.
struct server_context {
  server_config config;
  served_tree tree;
};

// One request's view of the session. A handler sends its own "<SUC>" and stream; on
// failure it sets error and serve_connection sends "<ERR>".
struct request_state {
  login_record& login;
  protocol::connection& conn;
  const server_context& server;
  bool error = false;
  bool quit = false;  // the connection has been closed by a valid quit
  bool drop = false;  // the connection cannot go on in step: close it after the reply
};

using request_handler = void (*)(request_state& state, std::string_view request);

// The text that starts at offset from in a request: up to its NUL, or to the last
// received byte when there is none. Empty when the request is shorter.
std::string_view request_text(std::string_view request, std::size_t from);

// True when the client has logged in; otherwise traces why not and sets the error flag.
bool require_login(request_state& state);

// Serves one client until it quits or the connection fails, then closes it. Everything
// the session knows of its client lives here and goes with it.
void serve_connection(protocol::connection conn, const server_context& server);

// 'q': a valid "q<EOC>" closes the connection without a reply.
void handle_quit(request_state& state, std::string_view request);

}  // namespace fsrv::server
