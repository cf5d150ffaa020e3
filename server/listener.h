#pragma once

#include <string>

#include "protocol/unique_fd.h"

// The port as the server reads its port text: leading white space, an optional sign and
// the digits up to the first non-digit (none give 0); its low 16 bits, unchecked.
unsigned short port_from_text(const std::string& port_text);

// Creates the listening socket on every local address, with its start-up trace. An
// invalid descriptor when binding failed (the trace says so).
unique_fd open_listener(const std::string& port_text);

// Accepts the next client, riding out transient errors. An invalid descriptor when the
// listening socket itself is broken ("Accept Failed....\n" has then been printed).
unique_fd accept_client(int listener);

// Sets keepalive (a dead peer is found in about two minutes) and no-delay on a client socket.
void tune_client_socket(int fd);
