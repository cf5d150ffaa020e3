#pragma once

#include "client/session.h"

// Asks for names and uploads each local file until 'q' or a refusal.
void send_file(client_context& context);
