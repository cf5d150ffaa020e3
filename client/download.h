#pragma once

#include "client/session.h"

namespace fsrv::client {

// Asks for names and downloads each file until 'q' or a refusal.
void receive_file(client_context& context);

}  // namespace fsrv::client
