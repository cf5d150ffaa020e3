#pragma once

#include "protocol/connection.h"
#include "protocol/requests.h"

namespace fsrv::client {

// What the menu entries share: the connection to the file service and the 50-byte
// message buffer used for every request and reply.
struct client_context {
  protocol::connection conn;
  char message[protocol::message_size] = {};
};

// Sends the quit request ("q<EOC>" and its NUL) and closes the connection. false when the
// request could not be sent.
bool quit_and_close(client_context& context);

// Ends the client at end of input: says so in one line, sends the quit request, closes
// the connection and exits with status.
[[noreturn]] void end_of_input(client_context& context, int status);

// Ends the client when the connection to the server is lost: says so, exits with 255.
[[noreturn]] void connection_lost(client_context& context);

}  // namespace fsrv::client
