#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/net.h"
#include "client/output.h"

namespace fsrv::client {

// The server as the command line names it: a host name, an IPv4 address in
// dotted-decimal form, or an IPv6 address, bare or in brackets ("::1", "[::1]"); any of
// them but a bare IPv6 address (whose colons it would be taken for) with ":PORT" after
// it ("files.example.org:15001", "192.0.2.7:15001", "[::1]:15001"), the file service's
// port, as --port gives it.
struct server_address {
  std::string host;  // as TLS checks it: the name, or the address without brackets
  bool is_address = false;
  std::optional<std::uint16_t> port;
};

// The server the text names; nullopt when it names none, the reason printed to out (a
// text of digits and dots alone is taken for an IPv4 address that is not one).
std::optional<server_address> read_server_address(std::string_view text, const output& out);

// The server's addresses, in the order to try them: the address itself, or those the
// resolver finds for the name (its reason when there are none).
base::result<std::vector<base::socket_address>> addresses_of(const server_address& server);

}  // namespace fsrv::client
