#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/net.h"

// The header a TCP balancer (HAProxy's send-proxy-v2) puts before a client's own bytes to
// say where the client connected from: version 2 of the PROXY protocol, a fixed binary
// layout (16 bytes, then as many more as its length field says). Only TCP over IPv4 and
// IPv6 is taken: a listener of TCP connections has no use for any other.
namespace fsrv::protocol {

// The 12 bytes every header begins with; no request of the plain protocol, no TLS
// handshake and no HTTP request begins with them.
inline constexpr std::array<std::uint8_t, 12> proxy_signature = {
    0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The signature, the version and command, the family and the length.
inline constexpr std::size_t proxy_header_fixed_size = 16;
// The most the length field may say: the two addresses and room for the TLVs a balancer
// adds (ALPN, the authority, a unique id, what it knows of a TLS client). Far more is no
// balancer's header, and would only have the listener hold the bytes.
inline constexpr std::size_t proxy_header_max_length = 1024;

// Whether bytes, the first a peer sent, are the signature (whole), could still become it
// (a prefix of it), or are not it.
enum class signature_match { no, prefix, whole };
signature_match match_signature(std::span<const std::uint8_t> bytes);

enum class proxy_fault {
  bad_signature,
  bad_version,
  bad_command,
  unknown_family,   // a PROXY command for anything but TCP over IPv4 or IPv6
  too_short,        // the length leaves no room for the addresses of the family
  too_long,         // over proxy_header_max_length
  bad_tlv,          // a TLV that runs past the end of the header
  truncated,        // fewer bytes than the header says it has
};
// The fault in words, for the trace.
const char* describe(proxy_fault fault);

// The whole size of the header whose first proxy_header_fixed_size bytes are fixed (more
// are not looked at); every fault the fixed part can show is found here already.
base::result<std::size_t, proxy_fault> proxy_header_size(std::span<const std::uint8_t> fixed);

struct proxy_header {
  // PROXY: the client's address and port, as the balancer took it. LOCAL (a balancer's
  // own connection, its health check): none; the peer of the socket is the one to use.
  std::optional<base::socket_address> source;
};
// The header that bytes hold whole, from its first byte; bytes after it are not looked at.
base::result<proxy_header, proxy_fault> parse_proxy_header(std::span<const std::uint8_t> bytes);

}  // namespace fsrv::protocol
