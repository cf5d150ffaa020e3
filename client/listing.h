#pragma once

#include "client/session.h"

// Shows the server's directory listing, then waits for Enter.
void show_listing(client_context& context);
