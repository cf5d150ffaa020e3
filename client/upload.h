#pragma once

#include "client/session.h"

namespace fsrv::client {

// Asks for names and uploads each local file until 'q' or a refusal.
void send_file(client_context& context);

}  // namespace fsrv::client
