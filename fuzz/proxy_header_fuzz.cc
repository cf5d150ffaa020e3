// The PROXY protocol header parser on arbitrary bytes, as a balancer's connection may
// bring them: a header taken is one whose size the fixed part alone gives, which fits in
// the bytes and under the limit, parses the same with nothing after it and with anything
// after it, and names the address and port its bytes hold; a refusal for want of bytes
// is one that more bytes could mend.
#include <netinet/in.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "protocol/proxy_header.h"

namespace protocol = fsrv::protocol;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "proxy_header: %s\n", what);
  std::abort();
}

bool same(const protocol::proxy_header& a, const protocol::proxy_header& b) {
  if (a.source.has_value() != b.source.has_value()) return false;
  return !a.source || (a.source->size == b.source->size &&
                       std::memcmp(&a.source->storage, &b.source->storage, a.source->size) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto parsed = protocol::parse_proxy_header(bytes);
  const std::size_t fixed_size = protocol::proxy_header_fixed_size;
  const auto whole =
      size >= fixed_size ? std::optional(protocol::proxy_header_size(bytes.first(fixed_size)))
                         : std::nullopt;
  if (!parsed) {
    check(protocol::describe(parsed.failure())[0] != '\0', "a fault without words");
    if (parsed.failure() == protocol::proxy_fault::truncated)
      check(size < fixed_size || (*whole && *(*whole) > size), "cut short, yet all bytes are there");
    if (size < fixed_size && parsed.failure() != protocol::proxy_fault::truncated)
      check(protocol::match_signature(bytes) == protocol::signature_match::no,
            "a prefix of the signature refused for other than its length");
    return 0;
  }
  check(whole && *whole, "taken, but the fixed part is refused");
  const std::size_t header_size = **whole;
  check(header_size <= size, "taken with fewer bytes than its size");
  check(header_size <= fixed_size + protocol::proxy_header_max_length, "over the limit");
  check(protocol::match_signature(bytes) == protocol::signature_match::whole, "no signature");

  const auto alone = protocol::parse_proxy_header(bytes.first(header_size));
  check(alone && same(*alone, *parsed), "the bytes after the header changed it");
  std::vector<std::uint8_t> longer(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(header_size));
  longer.insert(longer.end(), {'u', ' ', 'x', 0});
  const auto followed = protocol::parse_proxy_header(longer);
  check(followed && same(*followed, *parsed), "a request after the header changed it");
  if (header_size > fixed_size) {
    const auto shorter = protocol::parse_proxy_header(bytes.first(header_size - 1));
    check(!shorter && shorter.failure() == protocol::proxy_fault::truncated,
          "taken with its last byte missing");
  }

  check(((data[12] & 0x0F) == 1) == parsed->source.has_value(), "PROXY without a source, or LOCAL with one");
  if (!parsed->source) return 0;
  const auto& source = *parsed->source;
  if (data[13] == 0x11) {
    check(source.family() == AF_INET, "IPv4 header, other family");
    sockaddr_in v4{};
    std::memcpy(&v4, &source.storage, sizeof v4);
    check(std::memcmp(&v4.sin_addr, data + 16, 4) == 0, "IPv4 address not the header's");
    check(ntohs(v4.sin_port) == (data[24] << 8 | data[25]), "IPv4 port not the header's");
  } else {
    check(data[13] == 0x21 && source.family() == AF_INET6, "a source of a family not taken");
    sockaddr_in6 v6{};
    std::memcpy(&v6, &source.storage, sizeof v6);
    check(std::memcmp(&v6.sin6_addr, data + 16, 16) == 0, "IPv6 address not the header's");
    check(ntohs(v6.sin6_port) == (data[48] << 8 | data[49]), "IPv6 port not the header's");
  }
  return 0;
}
