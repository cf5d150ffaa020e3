#pragma once

#include "protocol/connection.h"
#include "protocol/server_dialect.h"

namespace fsrv::protocol {

// The names of the entries of dir, as the directory yields them, in pieces of at most 48
// bytes (a longer name alone), then the end marker, each piece traced as it goes. A
// directory that cannot be read gives the marker alone, so the client stays in step.
void send_name_pieces(connection& conn, listing_source& dir);

}  // namespace fsrv::protocol
