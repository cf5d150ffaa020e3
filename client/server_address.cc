#include "client/server_address.h"

#include <sys/socket.h>

#include <optional>
#include <string>
#include <string_view>

#include "client/options.h"
#include "client/output.h"

namespace fsrv::client {

namespace {

constexpr std::string_view digits = "0123456789";

bool is_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// One label of a host name: letters, digits, hyphens (none at either end) and, as names
// in /etc/hosts and some DNS names have them, underscores; 1 to 63 of them.
bool is_label(std::string_view label) {
  if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
    return false;
  for (const char c : label)
    if (!is_letter_or_digit(c) && c != '-' && c != '_') return false;
  return true;
}

// A host name of at most 253 characters, a final dot allowed (a fully qualified name);
// its last label is not all digits, so that no mistyped IPv4 address passes for a name.
bool is_host_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::string_view last;
  for (std::string_view rest = name;;) {
    const std::size_t dot = rest.find('.');
    last = rest.substr(0, dot);
    if (!is_label(last)) return false;
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return last.find_first_not_of(digits) != std::string_view::npos;
}

// An IPv6 address, bare or in brackets: the address without them.
std::optional<std::string> ipv6_address(std::string_view text) {
  if (text.starts_with('[') && text.ends_with(']') && text.size() > 2)
    text = text.substr(1, text.size() - 2);
  if (text.find(':') == std::string_view::npos) return std::nullopt;
  std::string bare(text);
  const std::optional<base::socket_address> parsed = base::parse_ip(bare.c_str());
  if (!parsed || parsed->family() != AF_INET6) return std::nullopt;
  return bare;
}

// Where the text ends in ":PORT" after a host or a bracketed address, the place of that
// colon: "[v6]:PORT", or "HOST:PORT" with no other colon in HOST.
std::optional<std::size_t> port_colon(std::string_view text) {
  if (text.starts_with('[')) {
    const std::size_t close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos)
    return std::nullopt;
  return colon;
}

// The host alone: an address or a name.
std::optional<server_address> read_host(std::string_view text, const output& out) {
  const std::string typed(text);
  if (text.find_first_not_of(".0123456789") == std::string_view::npos) {
    if (base::parse_ipv4(typed.c_str())) return server_address{typed, true, std::nullopt};
    out.say("Not an IPv4 address in dotted-decimal form: %s\n", typed.c_str());
    out.complain("not an IPv4 address in dotted-decimal form: %s", typed.c_str());
    return std::nullopt;
  }
  if (std::optional<std::string> v6 = ipv6_address(text))
    return server_address{std::move(*v6), true, std::nullopt};
  if (is_host_name(text)) return server_address{typed, false, std::nullopt};
  out.say("Not a host name, an IPv4 or an IPv6 address: %s\n", typed.c_str());
  out.complain("not a host name, an IPv4 or an IPv6 address: %s", typed.c_str());
  return std::nullopt;
}

}  // namespace

std::optional<server_address> read_server_address(std::string_view text, const output& out) {
  const std::optional<std::size_t> colon = port_colon(text);
  if (!colon) return read_host(text, out);
  const std::string_view port_text = text.substr(*colon + 1);
  const std::optional<std::uint16_t> port = read_port(port_text);
  if (!port) {
    const std::string typed(text);
    out.say("Not a port (1 to 65535) after the address: %s\n", typed.c_str());
    out.complain("not a port (1 to 65535) after the address: %s", typed.c_str());
    return std::nullopt;
  }
  std::optional<server_address> server = read_host(text.substr(0, *colon), out);
  if (server) server->port = port;
  return server;
}

base::result<std::vector<base::socket_address>> addresses_of(const server_address& server) {
  if (server.is_address) {
    if (const std::optional<base::socket_address> address = base::parse_ip(server.host.c_str()))
      return std::vector<base::socket_address>{*address};
  }
  return base::resolve_host(server.host);
}

}  // namespace fsrv::client
