// The client's dialects read what a server sends after a request: the answer to it and a
// listing, each dialect by its own rules, fed the bytes through a socket pair.

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/unique_fd.h"
#include "protocol/client_dialect.h"
#include "protocol/connection.h"
#include "protocol/extended.h"
#include "protocol/tokens.h"
#include "support/extended_peer.h"

namespace fsrv {
namespace {

using namespace std::string_literals;

using protocol::answer_kind;

// Checks how the two client dialects interpret server bytes by replaying canned answers from
// tables. Each test writes one case's bytes into a socket pair and closes the sending end, then
// hands the reading end to a freshly made dialect and compares what it reports with the row. One
// table covers single answers, the other covers listings, which arrive through callbacks. The
// listing rows are computed at start-up from the helpers and constants above them, so those
// definitions have to stay ahead of the tables that use them.
enum class dialect { plain, extended };

// Each call makes a new dialect, so no case can inherit state from the one before it.
std::unique_ptr<protocol::client_dialect> make(dialect d) {
  return d == dialect::plain ? protocol::make_plain_client_dialect()
                             : protocol::make_extended_client_dialect();
}

// The client's end of a socket pair whose server end has sent bytes and closed.
std::optional<protocol::connection> after_sent(const std::string& bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  // Both descriptors get an owner before anything else can fail, so the early return below closes
  // them too. On success the server end closes when this function returns. A reader then meets the
  // end of the stream after the last byte, which is what makes the cut-short cases come out as
  // lost instead of waiting forever.
  base::unique_fd client(fds[0]);
  base::unique_fd server(fds[1]);
  // Everything is written before anyone reads, and the socket blocks, so a case's bytes must fit
  // in the kernel's buffer for the pair. A much larger case would hang here.
  if (!base::write_all(server.get(), bytes.data(), bytes.size())) return std::nullopt;
  return protocol::connection(std::move(client));
}

// The bytes are the six-byte error token, one byte of reason code, one byte of text length, then
// the text. ExtendedRefusalCutShort keeps the first 10, so after those 8 bytes only "no" arrives
// of the 15 the length announces.
std::string refusal_bytes(protocol::reason_code code, const std::string& text) {
  return protocol::build_refusal({code, text});
}

struct answer_case {
  const char* name;
  dialect speaks;
  std::string sent;
  answer_kind kind;
  std::optional<protocol::reason_code> code;  // a refusal's reason, where it has one
  std::string text;                           // its text, or what was malformed
};

// GoogleTest finds this by argument-dependent lookup and prints the name where it would otherwise
// dump the struct's raw bytes.
void PrintTo(const answer_case& c, std::ostream* os) { *os << c.name; }

// Built from a pointer and a length because the token ends in a NUL, which construction from the
// literal alone would drop.
const std::string unknown_token{"<XYZ>\0", protocol::token_size};

const answer_case answer_cases[] = {
    {"PlainSuc", dialect::plain, std::string(protocol::token_suc), answer_kind::accepted, {}, ""},
    {"PlainErr", dialect::plain, std::string(protocol::token_err), answer_kind::refused, {}, ""},
    // A plain server's other replies let the request go on, as they always have.
    {"PlainOther", dialect::plain, unknown_token, answer_kind::accepted, {}, ""},
    {"PlainNothing", dialect::plain, "", answer_kind::lost, {}, ""},
    {"ExtendedSuc", dialect::extended, std::string(protocol::token_suc), answer_kind::accepted,
     {}, ""},
    {"ExtendedRefusal", dialect::extended,
     refusal_bytes(protocol::reason_code::not_found, "no such file: a"), answer_kind::refused,
     protocol::reason_code::not_found, "no such file: a"},
    {"ExtendedOther", dialect::extended, unknown_token, answer_kind::malformed, {},
     "an answer that is neither <SUC> nor <ERR>: " + unknown_token},
    {"ExtendedUnknownReason", dialect::extended,
     std::string(protocol::token_err) + std::string{char(200), char(0)}, answer_kind::malformed,
     {}, "a refusal with the reason code 200, which names no reason"},
    // The text never comes whole: the connection ended first.
    {"ExtendedRefusalCutShort", dialect::extended,
     refusal_bytes(protocol::reason_code::not_found, "no such file: a").substr(0, 10),
     answer_kind::lost, {}, ""},
    {"ExtendedErrAlone", dialect::extended, std::string(protocol::token_err), answer_kind::lost,
     {}, ""},
};

class client_dialect_answer : public testing::TestWithParam<answer_case> {};

TEST_P(client_dialect_answer, IsReadByTheDialectsRules) {
  const answer_case& c = GetParam();
  std::optional<protocol::connection> conn = after_sent(c.sent);
  ASSERT_TRUE(conn);
  // read_reply takes only the token. The dialect gets the connection as well, because in the
  // extended protocol a refusal's reason and text still have to be read after it.
  const protocol::client_answer a = make(c.speaks)->answer(*conn, conn->read_reply());
  EXPECT_EQ(a.kind, c.kind);
  // A plain refusal gives no reason, so PlainErr expects the kind refused with this optional
  // empty. The guard below keeps a mismatch a reported failure, where dereferencing an empty
  // optional would be undefined.
  EXPECT_EQ(a.refused.has_value(), c.code.has_value());
  if (a.refused && c.code) {
    EXPECT_EQ(a.refused->code, *c.code);
    EXPECT_EQ(a.refused->text, c.text);
  }
  if (c.kind == answer_kind::malformed) {
    EXPECT_EQ(a.malformed, c.text);
  }
}

// The case names become part of the test names, so they must be unique and made of letters, digits
// and underscores only.
INSTANTIATE_TEST_SUITE_P(ClientDialect, client_dialect_answer, testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

const std::vector<protocol::listing_entry> two_entries = {{'-', 5, 1700000000, "alpha"},
                                                          {'d', 0, 1700000001, "beta"}};

// Encodes entries without the frame's length in front, so that the cases can cut or wrap the body
// themselves. With details an entry takes 19 bytes plus its name, without them 2 plus its name:
// two_entries come to 24 + 23 = 47 bytes with details.
std::string entries_bytes(const std::vector<protocol::listing_entry>& entries, bool details = true) {
  std::string body;
  for (const protocol::listing_entry& e : entries) {
    const bool appended = protocol::append_listing_entry(body, e, details);
    EXPECT_TRUE(appended) << e.name;
  }
  return body;
}

// count entries whose name_size-byte names are "0000..", "0001..", and so on.
std::vector<protocol::listing_entry> numbered(std::size_t count, std::size_t name_size) {
  std::vector<protocol::listing_entry> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string name = std::to_string(i);
    // Pads on the left to the exact width: 12 at width 13 becomes eleven zeros and "12". name_size
    // must be no less than the digits of the largest index, or the unsigned subtraction wraps and
    // insert throws.
    name.insert(0, name_size - name.size(), '0');
    out.push_back({'-', i, static_cast<std::int64_t>(i), name});
  }
  return out;
}

// Names that hold every byte a name may hold on the wire (NUL, newline, control bytes,
// malformed UTF-8) and the longest.
std::vector<protocol::listing_entry> odd_names() {
  std::string every;
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int b = 0; b < 256; ++b) every += static_cast<char>(b);
  // The negative time checks that the sign survives the wire, and the last name checks that
  // marker-like bytes inside an entry do not end the listing. All four entries must fit in one
  // frame, since the cases expect a single batch of 4.
  return {{'-', 1, 0, every}, {'l', 2, -1, std::string(protocol::max_entry_name, 'x')},
          {'?', 0, 0, "\n"}, {'d', 0, 0, "<EOF>"s + '\0'}};
}

std::vector<std::string> names_of(const std::vector<protocol::listing_entry>& entries) {
  std::vector<std::string> out;
  for (const protocol::listing_entry& e : entries) out.push_back(e.name);
  return out;
}

// A frame of names alone holds 4,096 entries of 14-byte names exactly, one with details
// 2,048 of 13-byte names.
constexpr std::size_t names_a_frame = 4096;
constexpr std::size_t details_a_frame = 2048;
// Both products are 65536. If the frame's bound or an entry's layout changes, these stop the
// build; otherwise the cases for exactly a frame, and for a frame and one more, would quietly miss
// the boundary they test.
static_assert(names_a_frame * (2 + 14) == protocol::max_listing_frame);
static_assert(details_a_frame * (19 + 13) == protocol::max_listing_frame);

struct listing_case {
  const char* name;
  dialect speaks;
  bool details;
  // Starts after the success token, since receive_listing is called directly, as if the first
  // answer had already been read.
  std::string sent;
  answer_kind kind;
  std::string names;                  // what came as names
  std::vector<std::string> entries;   // the names of the entries that came
  // Each frame with entries arrives as one batch. The empty frame that ends a listing gives none,
  // so an empty listing expects no batches at all.
  std::vector<std::size_t> batches;   // how many entries came in each batch
  std::string malformed;
  std::optional<protocol::reason_code> code = std::nullopt;  // refused
};

void PrintTo(const listing_case& c, std::ostream* os) { *os << c.name; }

// Entries from frames already accepted stay delivered when the listing later fails, so several
// lost, refused or malformed rows still expect alpha and beta. A bad frame, though, delivers
// nothing: in ExtendedEntriesThatDoNotFillIt the 47 bytes are cut to 46, and even alpha, which is
// whole, must not come. ExtendedCutInAFrame keeps 10 bytes, the frame's 4-byte length and 6 of its
// 47.
const listing_case listing_cases[] = {
    {"PlainNames", dialect::plain, false, "alpha\nbeta\n" + std::string(protocol::end_marker),
     answer_kind::accepted, "alpha\nbeta\n", {}, {}, ""},
    {"PlainWithoutItsMarker", dialect::plain, false, "alpha\nbe", answer_kind::lost, "alpha\nbe", {},
     {}, ""},
    {"ExtendedEmpty", dialect::extended, true, test::framed_listing({}), answer_kind::accepted, "", {},
     {}, ""},
    {"ExtendedOneEntry", dialect::extended, true, test::framed_listing({two_entries[0]}),
     answer_kind::accepted, "", {"alpha"}, {1}, ""},
    {"ExtendedEntries", dialect::extended, true, test::framed_listing(two_entries),
     answer_kind::accepted, "", {"alpha", "beta"}, {2}, ""},
    {"ExtendedNamesAlone", dialect::extended, false, test::framed_listing(two_entries, false),
     answer_kind::accepted, "", {"alpha", "beta"}, {2}, ""},
    {"ExtendedExactlyAFrame", dialect::extended, true,
     test::framed_listing(numbered(details_a_frame, 13)), answer_kind::accepted, "",
     names_of(numbered(details_a_frame, 13)), {details_a_frame}, ""},
    {"ExtendedAFrameAndOne", dialect::extended, true,
     test::framed_listing(numbered(details_a_frame + 1, 13)), answer_kind::accepted, "",
     names_of(numbered(details_a_frame + 1, 13)), {details_a_frame, 1}, ""},
    {"ExtendedNamesExactlyAFrame", dialect::extended, false,
     test::framed_listing(numbered(names_a_frame, 14), false), answer_kind::accepted, "",
     names_of(numbered(names_a_frame, 14)), {names_a_frame}, ""},
    {"ExtendedNamesAFrameAndOne", dialect::extended, false,
     test::framed_listing(numbered(names_a_frame + 1, 14), false), answer_kind::accepted, "",
     names_of(numbered(names_a_frame + 1, 14)), {names_a_frame, 1}, ""},
    {"ExtendedOddNames", dialect::extended, true, test::framed_listing(odd_names()),
     answer_kind::accepted, "", names_of(odd_names()), {4}, ""},
    {"ExtendedOddNamesAlone", dialect::extended, false, test::framed_listing(odd_names(), false),
     answer_kind::accepted, "", names_of(odd_names()), {4}, ""},
    // The directory could not be read to its end: what came, then the refusal.
    {"ExtendedCutByTheServer", dialect::extended, true,
     test::framed_listing(two_entries, true, refusal_bytes(protocol::reason_code::internal, "cut")),
     answer_kind::refused, "", {"alpha", "beta"}, {2}, "", protocol::reason_code::internal},
    {"ExtendedFrameOverItsBound", dialect::extended, true,
     test::listing_frame(std::string(protocol::max_listing_frame + 1, '-')), answer_kind::malformed,
     "", {}, {},
     "a listing frame of 65537 bytes, more than the 65536 a frame may have"},
    // One byte of the next entry past the end of the frame.
    {"ExtendedEntriesThatDoNotFillIt", dialect::extended, true,
     test::listing_frame(entries_bytes(two_entries).substr(0, entries_bytes(two_entries).size() - 1)) +
         test::listing_frame(""),
     answer_kind::malformed, "", {}, {},
     "a listing frame whose entries do not fill its " +
         std::to_string(entries_bytes(two_entries).size() - 1) + " bytes"},
    {"ExtendedGarbage", dialect::extended, true, test::listing_frame("garbage") + test::listing_frame(""),
     answer_kind::malformed, "", {}, {}, "a listing frame whose entries do not fill its 7 bytes"},
    {"ExtendedEmptyName", dialect::extended, false, test::listing_frame("\0\0"s) + test::listing_frame(""),
     answer_kind::malformed, "", {}, {}, "a listing frame whose entries do not fill its 2 bytes"},
    {"ExtendedGarbageForTheTrailer", dialect::extended, true,
     test::framed_listing(two_entries, true, "garbag"), answer_kind::malformed, "",
     {"alpha", "beta"}, {2}, "an answer that is neither <SUC> nor <ERR>: garbag"},
    {"ExtendedWithoutItsEndFrame", dialect::extended, true,
     test::listing_frame(entries_bytes(two_entries)), answer_kind::lost, "", {"alpha", "beta"}, {2},
     ""},
    {"ExtendedWithoutItsTrailer", dialect::extended, true,
     test::listing_frame(entries_bytes(two_entries)) + test::listing_frame(""), answer_kind::lost, "",
     {"alpha", "beta"}, {2}, ""},
    {"ExtendedCutInAFrame", dialect::extended, true,
     test::listing_frame(entries_bytes(two_entries)).substr(0, 10), answer_kind::lost, "", {}, {}, ""},
};

class client_dialect_listing : public testing::TestWithParam<listing_case> {};

TEST_P(client_dialect_listing, ComesToTheSinkAsTheDialectSendsIt) {
  const listing_case& c = GetParam();
  std::optional<protocol::connection> conn = after_sent(c.sent);
  ASSERT_TRUE(conn);
  std::string names;
  std::vector<std::string> entries;
  std::vector<std::size_t> batches;
  // The first callback takes the raw text of a plain listing, the second the decoded entries of an
  // extended one. Both are always given, so data sent to the wrong one shows up as a mismatch
  // below. The details flag must match how the row's bytes were encoded, as the two entry layouts
  // differ.
  const protocol::client_answer a = make(c.speaks)->receive_listing(
      *conn, {.details = c.details},
      {[&names](const char* data, std::size_t n) { names.append(data, n); },
       [&](std::span<const protocol::listing_entry> batch) {
         batches.push_back(batch.size());
         for (const protocol::listing_entry& e : batch) {
           entries.push_back(e.name);
           // A listing of names alone carries no types, so each entry must come with the
           // placeholder '?'.
           if (!c.details) {
             EXPECT_EQ(e.type, '?');
           }
         }
       }});
  EXPECT_EQ(a.kind, c.kind);
  EXPECT_EQ(names, c.names);
  EXPECT_EQ(entries, c.entries);
  EXPECT_EQ(batches, c.batches);
  // Compared for every kind, unlike in the answer test, so a listing that is not malformed must
  // leave this text empty.
  EXPECT_EQ(a.malformed, c.malformed);
  EXPECT_EQ(a.refused.has_value(), c.code.has_value());
  if (a.refused && c.code) {
    EXPECT_EQ(a.refused->code, *c.code);
  }
}

// The details of each entry come as they were sent.
TEST(ClientDialectListing, GivesEachEntrysDetails) {
  std::optional<protocol::connection> conn = after_sent(test::framed_listing(odd_names()));
  ASSERT_TRUE(conn);
  std::vector<protocol::listing_entry> got;
  // The callback for plain text is left empty, because an extended listing is expected to deliver
  // entries only.
  const protocol::client_answer a = protocol::make_extended_client_dialect()->receive_listing(
      *conn, {.details = true},
      {{}, [&got](std::span<const protocol::listing_entry> batch) { got.insert(got.end(), batch.begin(), batch.end()); }});
  EXPECT_EQ(a.kind, answer_kind::accepted);
  const std::vector<protocol::listing_entry> sent = odd_names();
  // Stops the test on a difference in count, since the loop indexes both vectors by the size of
  // one. Names are not compared here; the ExtendedOddNames case does that.
  ASSERT_EQ(got.size(), sent.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].type, sent[i].type) << i;
    EXPECT_EQ(got[i].size, sent[i].size) << i;
    EXPECT_EQ(got[i].mtime, sent[i].mtime) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(ClientDialect, client_dialect_listing, testing::ValuesIn(listing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fsrv
