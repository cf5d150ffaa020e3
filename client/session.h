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

// How a session after the connection set-up ended. Decided where it happened, carried up
// to the client's main, which says so, closes and picks the exit status.
enum class session_end {
  quit,             // the user chose Quit
  end_of_input,     // standard input ended at a prompt
  connection_lost,  // a send failed or a reply or stream never came whole
  login_failed,     // three tries were refused
};

// Ends the session as how says: the closing message, the quit request where the server
// still expects one, the connection closed. Returns the exit status; end of input gives
// end_of_input_status (it depends on whether the user had logged in).
int end_session(client_context& context, session_end how, int end_of_input_status);

}  // namespace fsrv::client
