#include "server/session.h"

#include <array>
#include <cstring>

#include "protocol/tokens.h"
#include "server/download.h"
#include "server/listing.h"
#include "server/login.h"
#include "server/output.h"
#include "server/upload.h"

namespace fsrv::server {

namespace {

struct command {
  char letter;
  request_handler handler;
};

constexpr command commands[] = {
    {'u', handle_user}, {'p', handle_password}, {'l', handle_list},
    {'q', handle_quit}, {'r', handle_read},     {'w', handle_write},
};

request_handler find_handler(char letter) {
  for (const command& c : commands)
    if (c.letter == letter) return c.handler;
  return nullptr;
}

void trace_request(std::string_view request) {
  // The password never reaches the trace: a 'p' request shows only its letter.
  const std::string_view shown =
      request[0] == 'p' ? request.substr(0, 1) : request_text(request, 0);
  trace("Message recieved: %.*s\n", static_cast<int>(shown.size()), shown.data());
}

}  // namespace

std::string_view request_text(std::string_view request, std::size_t from) {
  if (from >= request.size()) return {};
  const std::string_view rest = request.substr(from);
  return rest.substr(0, rest.find('\0'));
}

bool require_login(request_state& state) {
  if (state.login.auth_level >= 2) return true;
  trace("First you need to get authenticated....\n");
  state.error = true;
  return false;
}

void handle_quit(request_state& state, std::string_view request) {
  if (request_text(request, 1) == protocol::eoc_text) {
    state.conn.close();
    state.quit = true;
    return;
  }
  state.error = true;
  trace("Invalid Command Sequence....\n");
}

void serve_connection(protocol::connection conn, const server_context& server) {
  login_record login;
  std::array<char, receive_buffer_size> receive_buffer{};
  for (;;) {
    receive_buffer[0] = '\0';
    trace("server - before recv %s\n", receive_buffer.data());
    const ssize_t n = conn.receive(receive_buffer.data(), receive_buffer.size());
    if (n <= 0) {
      trace("Recv on client failed.....breaking out\n");
      conn.close();
      return;
    }
    const std::string_view request(receive_buffer.data(), static_cast<std::size_t>(n));
    trace_request(request);
    request_state state{login, conn, server};
    const request_handler handler = find_handler(request[0]);
    if (!handler) continue;
    handler(state, request);
    // The password does not stay behind in the buffer once its request is served.
    if (request[0] == 'p') explicit_bzero(receive_buffer.data(), request.size());
    if (state.error) conn.send_all(protocol::token_err);
    if (state.quit) return;
    if (state.drop) {
      conn.close();
      return;
    }
  }
}

}  // namespace fsrv::server
