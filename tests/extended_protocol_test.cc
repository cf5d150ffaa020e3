/*
 * Puts extended protocol messages through their builders and parsers and compares the results as
 * text. Each table row names a parser and carries raw bytes; parse() picks the parser, and an
 * overload of describe() turns its result into one line such as "ok/27 at 0", so results of five
 * types fit one column of expected strings. Bytes come from the protocol's builders where they
 * can, and are cut, shifted or put together by hand for forms no builder makes. A second test
 * covers the offer carried in the login request, with names on both sides of the length at which
 * it still fits.
 */
#include <cinttypes>
#include <cstdio>
#include <limits>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "protocol/extended.h"
#include "protocol/requests.h"

namespace fsrv::test {

namespace {

using namespace std::string_literals;
namespace protocol = fsrv::protocol;

// The part common to every description. On success it includes the number of bytes the parser
// took, so a case also fails when the values are right and the length is not: "ok/17" means 17
// bytes used.
template <typename T>
std::string status_word(const protocol::parsed<T>& p) {
  // Having no default lets a compiler warn here when a status is added.
  switch (p.status) {
    case protocol::parse_status::incomplete: return "incomplete";
    case protocol::parse_status::malformed: return "malformed";
    case protocol::parse_status::ok: break;
  }
  return "ok/" + std::to_string(p.used);
}

// Like the other overloads, this reads the value only when the status is ok; otherwise the status
// is the whole description.
std::string describe(const protocol::parsed<protocol::refusal>& p) {
  if (p.status != protocol::parse_status::ok) return status_word(p);
  return status_word(p) + " " + std::to_string(static_cast<int>(p.value.code)) + " " + p.value.text;
}

// Optional parts appear only when set, so an expected text without "verify" or "of" also asserts
// that they are off.
std::string describe(const protocol::parsed<protocol::read_params>& p) {
  if (p.status != protocol::parse_status::ok) return status_word(p);
  std::string out = status_word(p) + " at " + std::to_string(p.value.offset);
  if (p.value.verify) out += " verify";
  // Size and modification time identify a file together, so the time is shown only when a size is
  // expected.
  if (p.value.expect_size)
    out += " of " + std::to_string(*p.value.expect_size) + "@" + std::to_string(p.value.expect_mtime_ns);
  return out;
}

// Both flags print in a set order, whichever of them are on.
std::string describe(const protocol::parsed<protocol::write_params>& p) {
  if (p.status != protocol::parse_status::ok) return status_word(p);
  std::string out = status_word(p) + " size " + std::to_string(p.value.size);
  if (p.value.verify) out += " verify";
  if (p.value.resume) out += " resume";
  return out;
}

// Reads as size, modification time and starting offset: "10@0 from 10" is a ten-byte file sent
// from its end.
std::string describe(const protocol::parsed<protocol::file_header>& p) {
  if (p.status != protocol::parse_status::ok) return status_word(p);
  return status_word(p) + " " + std::to_string(p.value.size) + "@" +
         std::to_string(p.value.mtime_ns) + " from " + std::to_string(p.value.offset);
}

// Entries are listed in the order parsed. The type character stands directly before the size, so
// "-12@1700000000:a b" is type '-' and size 12, not a negative number.
std::string describe(const protocol::parsed<std::vector<protocol::listing_entry>>& p) {
  if (p.status != protocol::parse_status::ok) return status_word(p);
  std::string out = status_word(p);
  for (const protocol::listing_entry& e : p.value)
    out += " "s + e.type + std::to_string(e.size) + "@" + std::to_string(e.mtime) + ":" + e.name;
  return out;
}

// Which parser reads the bytes of a case.
enum class message { refusal, read, write, header, listing };

std::string parse(message m, std::string_view bytes) {
  switch (m) {
    case message::refusal: return describe(protocol::parse_refusal_body(bytes));
    case message::read: return describe(protocol::parse_read_params(bytes));
    case message::write: return describe(protocol::parse_write_params(bytes));
    case message::header: return describe(protocol::parse_file_header(bytes));
    case message::listing: return describe(protocol::parse_listing(bytes));
  }
  // Each enumerator returns above; this covers a value outside them.
  return {};
}

// One eight-byte field as put_u64 lays it out, for messages that have to be written by hand.
std::string be64(std::uint64_t v) {
  std::string out(8, '\0');
  protocol::put_u64(std::span<char, 8>(out.data(), 8), v);
  return out;
}

// The length is given explicitly because these blocks contain NUL bytes, at which a C string would
// end.
template <std::size_t N>
std::string bytes_of(const std::array<char, N>& a) {
  return std::string(a.data(), N);
}

// One encoded entry: a type byte, two eight-byte fields, a two-byte name length and the name. A
// three-character name therefore makes 1 + 8 + 8 + 2 + 3 = 22 bytes.
std::string entry(char type, std::uint64_t size, std::int64_t mtime, std::string_view name) {
  std::string out;
  EXPECT_TRUE(protocol::append_listing_entry(
      out, {type, size, mtime, std::string(name)}));
  return out;
}

// The expected text is compared whole, so it must state the status, the length used and each value
// shown.
struct message_case {
  std::string label;
  message kind;
  std::string bytes;   // as they arrive, built by the builder where one exists
  std::string parsed;  // what the parser reads from them
};

}  // namespace

// Every extended message reads back as what it was built from, its length exact, and the
// forms no builder makes (cut short, unknown values, lengths that do not fit) are told
// apart: incomplete while more bytes may still make them whole, malformed once they cannot.
TEST(ExtendedMessages, BuildersAndParsersAgree) {
  // Its low 32 bits are all zero, so a size or offset cut to 32 bits would show up as 0.
  constexpr std::uint64_t big = std::uint64_t{5} << 32;  // past 4 GiB
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  // Six token bytes come first, which the cases strip with substr(6). The body is a code byte, a
  // length byte and the text: 2 + 15 = 17 here.
  const std::string refusal = protocol::build_refusal({protocol::reason_code::not_found, "no such file: a"});
  // Longer than its one-byte length can say, so the builder keeps 255 bytes and the body is 257
  // long.
  const std::string long_refusal = protocol::build_refusal({protocol::reason_code::internal, std::string(300, 'x')});
  // A name with a space and a time before the epoch, both of which have to survive. The two
  // entries take 44 bytes.
  const std::string two = entry('-', 12, 1700000000, "a b") + entry('d', 0, -1, "dir");
  // Blocks as the client sends them, to be read from the wrong place.
  const std::string read_block = bytes_of(protocol::build_read_params({big, true, 9, 9}));
  // 11 bytes, 0x0b: tag, length byte, one eight-byte size and the flags.
  const std::string write_block = bytes_of(protocol::build_write_params({big, true, false}));
  // A block whose start is good is incomplete when short, but a wrong tag, length, flag or code is
  // malformed even then. A listing differs: cut anywhere inside an entry it is malformed, since
  // its bytes are taken as the whole body, and no bytes at all are a valid empty listing. A header
  // may start at its size, 10 of 10, but not at 11.
  const message_case cases[] = {
      {"refusal", message::refusal, refusal.substr(6), "ok/17 3 no such file: a"},
      {"refusal: empty text", message::refusal, "\x0e\x00"s, "ok/2 14 "},
      {"refusal: the text is cut at 255 bytes", message::refusal, long_refusal.substr(6),
       "ok/257 13 " + std::string(255, 'x')},
      {"refusal: bytes after it are not taken", message::refusal, "\x03\x01" "xyz"s, "ok/3 3 x"},
      {"refusal: cut short in the text", message::refusal, "\x03\x05" "abc"s, "incomplete"},
      {"refusal: the code alone", message::refusal, "\x03"s, "incomplete"},
      {"refusal: nothing", message::refusal, "", "incomplete"},
      {"refusal: code 0", message::refusal, "\x00\x00"s, "malformed"},
      {"refusal: unknown code", message::refusal, "\x7f\x00"s, "malformed"},
      {"read: plain", message::read, bytes_of(protocol::build_read_params({})), "ok/27 at 0"},
      {"read: resumed, verified, identity", message::read,
       bytes_of(protocol::build_read_params({big, true, top, -5})),
       "ok/27 at " + std::to_string(big) + " verify of " + std::to_string(top) + "@-5"},
      {"read: no identity drops its fields", message::read,
       "R\x1b"s + be64(7) + be64(9) + be64(9) + "\x00"s, "ok/27 at 7"},
      {"read: unknown flag", message::read, "R\x1b"s + be64(0) + be64(0) + be64(0) + "\x04"s,
       "malformed"},
      {"read: one byte short", message::read, read_block.substr(0, 26), "incomplete"},
      {"read: a byte early (the request's NUL first)", message::read,
       "\0"s + read_block.substr(0, 26), "malformed"},
      {"read: a byte late", message::read, read_block.substr(1) + "\0"s, "malformed"},
      {"read: another length", message::read, "R\x19"s + read_block.substr(2), "malformed"},
      {"read: the write block's tag", message::read, "W"s + read_block.substr(1), "malformed"},
      {"write", message::write, bytes_of(protocol::build_write_params({big, false, false})),
       "ok/11 size " + std::to_string(big)},
      {"write: verify and resume", message::write,
       bytes_of(protocol::build_write_params({0, true, true})), "ok/11 size 0 verify resume"},
      {"write: unknown flag", message::write, "W\x0b"s + be64(1) + "\x80"s, "malformed"},
      {"write: one byte short", message::write, write_block.substr(0, 10), "incomplete"},
      {"write: a byte early (the request's NUL first)", message::write,
       "\0"s + write_block.substr(0, 10), "malformed"},
      {"write: a byte late", message::write, write_block.substr(1) + "\0"s, "malformed"},
      {"write: the read block's start", message::write, read_block.substr(0, 11), "malformed"},
      {"header", message::header, bytes_of(protocol::build_file_header({big, 1234567890123, 50})),
       "ok/24 " + std::to_string(big) + "@1234567890123 from 50"},
      {"header: starts at its end", message::header,
       bytes_of(protocol::build_file_header({10, 0, 10})), "ok/24 10@0 from 10"},
      {"header: offset past the size", message::header, be64(10) + be64(0) + be64(11), "malformed"},
      {"header: cut short", message::header, be64(10) + be64(0), "incomplete"},
      {"listing: empty", message::listing, "", "ok/0"},
      {"listing: two entries", message::listing, two, "ok/" + std::to_string(two.size()) +
       " -12@1700000000:a b d0@-1:dir"},
      {"listing: cut in an entry's name", message::listing, two.substr(0, two.size() - 1),
       "malformed"},
      {"listing: cut in an entry's fields", message::listing, two.substr(0, 10), "malformed"},
      {"listing: unknown type", message::listing, "x"s + two.substr(1), "malformed"},
      {"listing: empty name", message::listing, "-"s + be64(0) + be64(0) + "\x00\x00"s,
       "malformed"},
      {"listing: name past the limit", message::listing,
       "-"s + be64(0) + be64(0) + "\x10\x01"s + std::string(4097, 'n'), "malformed"},
  };
  for (const message_case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse(c.kind, c.bytes), c.parsed);
  }
  // Checks the six bytes that the refusal cases above cut away.
  EXPECT_EQ(refusal.substr(0, 6), std::string(protocol::token_err));
  // The builder refuses entries the parser would not take.
  std::string out;
  // The limit on names is the parser's: 4097 is the 0x1001 of the last listing row, one past what
  // is accepted.
  EXPECT_FALSE(protocol::append_listing_entry(out, {'-', 0, 0, ""}));
  EXPECT_FALSE(protocol::append_listing_entry(out, {'x', 0, 0, "a"}));
  EXPECT_FALSE(protocol::append_listing_entry(out, {'-', 0, 0, std::string(4097, 'n')}));
  // A refused entry adds nothing, not even its first fields, so a listing under construction stays
  // readable.
  EXPECT_EQ(out, "");
}

// The offer rides in the filler of 'u', which a server that does not know it never reads:
// the name parses as before, with or without it, and a name that leaves no room makes none.
TEST(ExtendedMessages, TheOfferLeavesTheUserRequestAsItWas) {
  struct offer_case {
    std::string name;
    bool offered;
  };
  // The longest name a request holds has 47 characters, as 48 is refused below. The offer takes
  // six bytes of the same space, so 47 - 6 = 41 is the longest name that leaves room for it, and
  // 42 gets none.
  const offer_case cases[] = {
      {"alice", true}, {"", true}, {std::string(41, 'x'), true}, {std::string(42, 'x'), false},
      {std::string(47, 'x'), false},
  };
  for (const offer_case& c : cases) {
    SCOPED_TRACE(c.name.size());
    char offering[protocol::message_size];
    char plain[protocol::message_size];
    // The result is a full message whether or not the offer fitted; a missing offer is not an
    // error.
    ASSERT_EQ(protocol::build_offering_user_request(offering, c.name), protocol::message_size);
    ASSERT_EQ(protocol::build_user_request(plain, c.name), protocol::message_size);
    // Built with an explicit length because the request has NULs inside it.
    const std::string_view request(offering, protocol::message_size);
    EXPECT_EQ(protocol::offers_extension(request), c.offered);
    EXPECT_EQ(protocol::parse_login_request(request), std::optional<std::string_view>(c.name));
    // Where there is no offer the request is the plain one, byte for byte.
    if (!c.offered) {
      // With no room the offer is left out whole, not cut to the space that remains.
      EXPECT_EQ(request, std::string_view(plain, protocol::message_size));
    }
  }
  char plain[protocol::message_size];
  protocol::build_user_request(plain, "alice");
  // This name leaves room for an offer, so the answer has to come from the token's presence and
  // not from the space for it.
  EXPECT_FALSE(protocol::offers_extension(std::string_view(plain, protocol::message_size)));
  // A request that ends after its first letter has no name or NUL to look behind, and counts as no
  // offer.
  EXPECT_FALSE(protocol::offers_extension("u"));
  // The offer must follow the name's NUL at once.
  EXPECT_FALSE(protocol::offers_extension("u a\0\0<XT1>\0"s));
  char too_long[protocol::message_size];
  // One character past the longest name gives 0 and no message, so a name is not shortened into
  // another user's.
  EXPECT_EQ(protocol::build_offering_user_request(too_long, std::string(48, 'x')), 0u);
}

}  // namespace fsrv::test
