#include "protocol/proxy_header.h"

#include <netinet/in.h>

#include <algorithm>
#include <cstring>

namespace fsrv::protocol {

namespace {

constexpr std::uint8_t version_2 = 0x20;
constexpr std::uint8_t command_local = 0x00;
constexpr std::uint8_t command_proxy = 0x01;
constexpr std::uint8_t tcp_over_ipv4 = 0x11;
constexpr std::uint8_t tcp_over_ipv6 = 0x21;
// The source and destination addresses, then the source and destination ports.
constexpr std::size_t ipv4_block = 4 + 4 + 2 + 2;
constexpr std::size_t ipv6_block = 16 + 16 + 2 + 2;
// A TLV: its type, then its value's length in two bytes.
constexpr std::size_t tlv_head = 3;

// The header's bytes after the fixed part, read only within their bounds.
class block_reader {
 public:
  explicit block_reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - at_; }
  // The next n bytes; empty when fewer are left.
  std::span<const std::uint8_t> take(std::size_t n) {
    if (n > left()) return {};
    const std::span<const std::uint8_t> taken = bytes_.subspan(at_, n);
    at_ += n;
    return taken;
  }
  std::uint16_t take_u16() {
    const std::span<const std::uint8_t> two = take(2);
    return static_cast<std::uint16_t>(two[0] << 8 | two[1]);
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

bool is_proxy(std::span<const std::uint8_t> fixed) {
  return (fixed[12] & 0x0F) == command_proxy;
}

// The bytes the addresses of a PROXY header's family take; 0 for a family not taken.
std::size_t address_block(std::uint8_t family) {
  if (family == tcp_over_ipv4) return ipv4_block;
  if (family == tcp_over_ipv6) return ipv6_block;
  return 0;
}

base::socket_address source_of(std::uint8_t family, block_reader& addresses) {
  base::socket_address source;
  if (family == tcp_over_ipv4) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, addresses.take(4).data(), 4);
    (void)addresses.take(4);
    v4.sin_port = htons(addresses.take_u16());
    source = base::to_socket_address(v4);
  } else {
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    std::memcpy(&v6.sin6_addr, addresses.take(16).data(), 16);
    (void)addresses.take(16);
    v6.sin6_port = htons(addresses.take_u16());
    std::memcpy(&source.storage, &v6, sizeof v6);
    source.size = sizeof v6;
  }
  (void)addresses.take_u16();  // the destination port: the balancer's own business
  return source;
}

}  // namespace

signature_match match_signature(std::span<const std::uint8_t> bytes) {
  const std::size_t n = std::min(bytes.size(), proxy_signature.size());
  if (!std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                  proxy_signature.begin()))
    return signature_match::no;
  return n == proxy_signature.size() ? signature_match::whole : signature_match::prefix;
}

const char* describe(proxy_fault fault) {
  switch (fault) {
    case proxy_fault::bad_signature: return "no PROXY header";
    case proxy_fault::bad_version: return "a PROXY header of another version than 2";
    case proxy_fault::bad_command: return "a PROXY header of an unknown command";
    case proxy_fault::unknown_family: return "a PROXY header for other than TCP over IPv4 or IPv6";
    case proxy_fault::too_short: return "a PROXY header too short for its addresses";
    case proxy_fault::too_long: return "a PROXY header too long";
    case proxy_fault::bad_tlv: return "a PROXY header with a TLV past its end";
    case proxy_fault::truncated: return "a PROXY header cut short";
  }
  return "a bad PROXY header";
}

base::result<std::size_t, proxy_fault> proxy_header_size(std::span<const std::uint8_t> fixed) {
  if (fixed.size() < proxy_header_fixed_size) {
    if (match_signature(fixed) == signature_match::no) return proxy_fault::bad_signature;
    return proxy_fault::truncated;
  }
  if (match_signature(fixed) != signature_match::whole) return proxy_fault::bad_signature;
  if ((fixed[12] & 0xF0) != version_2) return proxy_fault::bad_version;
  const std::uint8_t command = fixed[12] & 0x0F;
  if (command != command_local && command != command_proxy) return proxy_fault::bad_command;
  const auto length = static_cast<std::size_t>(fixed[14] << 8 | fixed[15]);
  if (length > proxy_header_max_length) return proxy_fault::too_long;
  // A LOCAL header's family and addresses say nothing: the receiver skips them.
  if (command == command_proxy) {
    const std::size_t needed = address_block(fixed[13]);
    if (needed == 0) return proxy_fault::unknown_family;
    if (length < needed) return proxy_fault::too_short;
  }
  return proxy_header_fixed_size + length;
}

base::result<proxy_header, proxy_fault> parse_proxy_header(std::span<const std::uint8_t> bytes) {
  const base::result<std::size_t, proxy_fault> size =
      proxy_header_size(bytes.first(std::min(bytes.size(), proxy_header_fixed_size)));
  if (!size) return size.failure();
  if (bytes.size() < *size) return proxy_fault::truncated;
  if (!is_proxy(bytes)) return proxy_header{};
  const std::uint8_t family = bytes[13];
  block_reader block(bytes.subspan(proxy_header_fixed_size, *size - proxy_header_fixed_size));
  const base::socket_address source = source_of(family, block);
  // What the balancer adds after the addresses is skipped, each TLV by its length, but it
  // must fill the rest exactly: a header whose parts do not add up is not one to trust.
  while (block.left() > 0) {
    if (block.left() < tlv_head) return proxy_fault::bad_tlv;
    (void)block.take(1);
    const std::uint16_t length = block.take_u16();
    if (length > block.left()) return proxy_fault::bad_tlv;
    (void)block.take(length);
  }
  return proxy_header{source};
}

}  // namespace fsrv::protocol
