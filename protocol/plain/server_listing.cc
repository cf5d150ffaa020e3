#include "protocol/plain/server_listing.h"

#include <cstring>
#include <string>

#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

// A name of N characters goes into a piece of L bytes only while N + L + 2 is at most
// this: its newline and a terminating NUL still fit, so a piece of several names holds
// at most 48 bytes.
constexpr std::size_t piece_room = 49;

struct piece {
  std::string bytes;
  std::string traced;  // the piece as the trace shows it: each name escaped, then '\n'
};

void send_piece(connection& conn, piece& p) {
  if (!p.bytes.empty()) conn.send_all(p.bytes);
  p.bytes.clear();
  p.traced.clear();
}

}  // namespace

void send_name_pieces(connection& conn, listing_source& dir) {
  if (!dir.failure().empty()) {
    dir.trace(dir.failure());
    conn.send_all(end_marker);
    return;
  }
  dir.trace("Directory Listing....\n");
  dir.trace("DIR/FILE NAME \t TYPE\n");
  piece p;
  const int error = dir.for_each(listing_form::all_names, [&](const listing_entry& entry, std::string_view traced) {
    if (entry.name.size() + p.bytes.size() + 2 > piece_room) {
      dir.trace("Packet ----->" + p.traced);
      send_piece(conn, p);
    }
    p.bytes += entry.name;
    p.bytes += '\n';
    p.traced.append(traced).append("\n");
    return true;
  });
  if (error != 0) dir.trace(std::string("\nListing cut short - readdir: ") + std::strerror(error) + "\n");
  dir.trace("Last Packet" + p.traced + "\n");
  send_piece(conn, p);
  conn.send_all(end_marker);
}

}  // namespace fsrv::protocol
