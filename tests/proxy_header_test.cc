// The PROXY protocol header (version 2) a balancer puts before its clients' bytes: every
// good form taken with the client's address, every malformed one refused for its fault.
#include "protocol/proxy_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/net.h"

namespace fsrv {
namespace {

using bytes = std::vector<std::uint8_t>;
using protocol::proxy_fault;

// Takes its left operand by value and appends to that copy, so the shared constants below stay
// unchanged however many cases are built from them.
bytes operator+(bytes a, const bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The fixed part: the signature, version and command, family, and the length that the
// caller gives (the length of what follows unless a case lies about it).
bytes fixed(std::uint8_t version_command, std::uint8_t family, std::size_t length) {
  bytes b(protocol::proxy_signature.begin(), protocol::proxy_signature.end());
  // The length goes out as two bytes, high byte first: 12 becomes 0x00 0x0C, and 1112 becomes 0x04
  // 0x58. The casts drop any bits above the sixteenth, so a length past 65535 would wrap silently.
  return b + bytes{version_command, family, static_cast<std::uint8_t>(length >> 8),
                   static_cast<std::uint8_t>(length & 0xFF)};
}
// A header whose length is that of body.
bytes header(std::uint8_t version_command, std::uint8_t family, const bytes& body) {
  // The length always agrees with the body here; a case that needs the two to disagree calls
  // fixed() itself and appends fewer bytes than it announced.
  return fixed(version_command, family, body.size()) + body;
}

// 203.0.113.9:40000 to 192.0.2.1:15001.
const bytes v4_addresses = {203, 0, 113, 9, 192, 0, 2, 1, 0x9C, 0x40, 0x3A, 0x99};
// 2001:db8::7:40000 to 2001:db8::1:15001.
const bytes v6_addresses = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7,
                            0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1,
                            0x9C, 0x40, 0x3A, 0x99};
// An ALPN TLV ("h2") and a NOOP TLV of no value.
const bytes tlvs = {0x01, 0x00, 0x02, 'h', '2', 0x04, 0x00, 0x00};

struct header_case {
  const char* what;
  bytes wire;
  // The client's address as text with its port, "" for LOCAL; or the fault.
  std::string source;
  // When empty, the header must parse and source is compared; when set, source is not looked at.
  std::optional<proxy_fault> fault;
};

// A space parts address and port, since a colon would blur into an IPv6 address. The ports are
// high byte first in the wire bytes: 0x9C 0x40 is 156 * 256 + 64 = 40000.
std::string shown(const base::socket_address& a) {
  return base::address_text(a) + " " + std::to_string(a.port());
}

TEST(ProxyHeader, TakesEveryGoodFormAndRefusesEveryMalformedOne) {
  bytes bad_signature = header(0x21, 0x11, v4_addresses);
  // Only one byte inside the signature changes, so the rest of the header is good and nothing but
  // the signature can be at fault.
  bad_signature[7] = 'q';
  // Each bad case is built to reach one fault. Eleven address bytes with a length of 11 are
  // too_short, not truncated, because all that was announced is there. A length of 20 with 14
  // bytes present is truncated, while a length of 14 that ends inside a TLV's head is bad_tlv. The
  // 0xFFFF case carries just 12 bytes after the fixed part and still expects too_long, so the
  // limit must be judged before the missing bytes.
  const header_case cases[] = {
      {"TCP over IPv4", header(0x21, 0x11, v4_addresses), "203.0.113.9 40000", {}},
      {"TCP over IPv6", header(0x21, 0x21, v6_addresses), "2001:db8::7 40000", {}},
      {"TLVs after the addresses", header(0x21, 0x11, v4_addresses + tlvs), "203.0.113.9 40000", {}},
      {"LOCAL, no addresses", header(0x20, 0x00, {}), "", {}},
      {"LOCAL, its family and addresses skipped", header(0x20, 0x11, v4_addresses + tlvs), "", {}},
      {"LOCAL of an unknown family", header(0x20, 0x31, bytes(216, 0)), "", {}},
      {"bad signature", bad_signature, "", proxy_fault::bad_signature},
      {"a plain request", bytes{'u', ' ', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "",
       proxy_fault::bad_signature},
      {"version 1", header(0x11, 0x11, v4_addresses), "", proxy_fault::bad_version},
      {"version 3", header(0x31, 0x11, v4_addresses), "", proxy_fault::bad_version},
      {"unknown command", header(0x22, 0x11, v4_addresses), "", proxy_fault::bad_command},
      {"UDP over IPv4", header(0x21, 0x12, v4_addresses), "", proxy_fault::unknown_family},
      {"UNIX stream", header(0x21, 0x31, bytes(216, 0)), "", proxy_fault::unknown_family},
      {"UNSPEC with PROXY", header(0x21, 0x00, {}), "", proxy_fault::unknown_family},
      {"unknown family", header(0x21, 0x41, v6_addresses), "", proxy_fault::unknown_family},
      {"IPv4 length too short", header(0x21, 0x11, bytes(v4_addresses.begin(), v4_addresses.end() - 1)),
       "", proxy_fault::too_short},
      {"IPv6 length of IPv4 addresses", header(0x21, 0x21, v4_addresses), "", proxy_fault::too_short},
      {"length too large", header(0x21, 0x11, v4_addresses + bytes(1100, 0)), "", proxy_fault::too_long},
      {"length 0xFFFF", fixed(0x21, 0x11, 0xFFFF) + v4_addresses, "", proxy_fault::too_long},
      {"truncated in the signature", bytes{0x0D, 0x0A, 0x0D}, "", proxy_fault::truncated},
      {"truncated in the fixed part",
       bytes(protocol::proxy_signature.begin(), protocol::proxy_signature.end()) + bytes{0x21, 0x11},
       "", proxy_fault::truncated},
      {"truncated in the addresses", fixed(0x21, 0x11, 12) + bytes{203, 0, 113}, "",
       proxy_fault::truncated},
      {"truncated in a TLV", fixed(0x21, 0x11, v4_addresses.size() + tlvs.size()) + v4_addresses +
                                 bytes{0x01, 0x00},
       "", proxy_fault::truncated},
      {"TLV head cut by the length", header(0x21, 0x11, v4_addresses + bytes{0x01, 0x00}), "",
       proxy_fault::bad_tlv},
      {"TLV value past the end", header(0x21, 0x11, v4_addresses + bytes{0x01, 0x00, 0x03, 'h', '2'}),
       "", proxy_fault::bad_tlv},
  };
  for (const header_case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = protocol::parse_proxy_header(c.wire);
    if (c.fault) {
      ASSERT_FALSE(parsed);
      EXPECT_EQ(parsed.failure(), *c.fault);
      // A refused case ends here, as the size check below holds for good headers alone.
      continue;
    }
    ASSERT_TRUE(parsed) << protocol::describe(parsed.failure());
    // A LOCAL header parses but carries no source, which is compared as the empty string.
    EXPECT_EQ(parsed->source ? shown(*parsed->source) : "", c.source);
    // The fixed part alone says how many bytes to read, not one more.
    const auto size = protocol::proxy_header_size(
        std::span(c.wire).first(protocol::proxy_header_fixed_size));
    ASSERT_TRUE(size);
    // Each good wire holds exactly one header, so the size must equal all of it: 16 + 12 = 28
    // bytes for plain IPv4, 36 with the TLVs, and 16 for LOCAL with nothing after the fixed part.
    EXPECT_EQ(*size, c.wire.size());
  }
}

TEST(ProxyHeader, BytesAfterTheHeaderAreNotItsOwn) {
  // The length still says 12, so the four request bytes lie outside the header. Read as a TLV they
  // would announce a value of 0x2061 bytes and fail as bad_tlv.
  const bytes wire = header(0x21, 0x11, v4_addresses) + bytes{'u', ' ', 'a', 0};
  const auto parsed = protocol::parse_proxy_header(wire);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(shown(*parsed->source), "203.0.113.9 40000");
}

TEST(ProxyHeader, TellsTheSignatureFromItsPrefixAndFromAnythingElse) {
  const bytes whole(protocol::proxy_signature.begin(), protocol::proxy_signature.end());
  EXPECT_EQ(protocol::match_signature(whole + bytes{0x21}), protocol::signature_match::whole);
  // Five matching bytes could still grow into the signature, so the answer is neither whole nor
  // no.
  EXPECT_EQ(protocol::match_signature(bytes(whole.begin(), whole.begin() + 5)),
            protocol::signature_match::prefix);
  // Shorter than the signature, yet already no: the third byte differs, and further bytes cannot
  // mend that.
  EXPECT_EQ(protocol::match_signature(bytes{0x0D, 0x0A, 'q'}), protocol::signature_match::no);
  EXPECT_EQ(protocol::match_signature(bytes{'q', '<', 'E', 'O', 'C', '>', 0}),
            protocol::signature_match::no);
}

}  // namespace
}  // namespace fsrv
