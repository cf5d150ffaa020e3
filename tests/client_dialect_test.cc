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

namespace fsrv {
namespace {

using protocol::answer_kind;

enum class dialect { plain, extended };

std::unique_ptr<protocol::client_dialect> make(dialect d) {
  return d == dialect::plain ? protocol::make_plain_client_dialect()
                             : protocol::make_extended_client_dialect();
}

// The client's end of a socket pair whose server end has sent bytes and closed.
std::optional<protocol::connection> after_sent(const std::string& bytes) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
  base::unique_fd client(fds[0]);
  base::unique_fd server(fds[1]);
  if (!base::write_all(server.get(), bytes.data(), bytes.size())) return std::nullopt;
  return protocol::connection(std::move(client));
}

std::string u64(std::uint64_t v) {
  std::array<char, 8> out{};
  protocol::put_u64(out, v);
  return {out.data(), out.size()};
}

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

void PrintTo(const answer_case& c, std::ostream* os) { *os << c.name; }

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
  const protocol::client_answer a = make(c.speaks)->answer(*conn, conn->read_reply());
  EXPECT_EQ(a.kind, c.kind);
  EXPECT_EQ(a.refused.has_value(), c.code.has_value());
  if (a.refused && c.code) {
    EXPECT_EQ(a.refused->code, *c.code);
    EXPECT_EQ(a.refused->text, c.text);
  }
  if (c.kind == answer_kind::malformed) {
    EXPECT_EQ(a.malformed, c.text);
  }
}

INSTANTIATE_TEST_SUITE_P(ClientDialect, client_dialect_answer, testing::ValuesIn(answer_cases),
                         [](const auto& info) { return std::string(info.param.name); });

std::string entries_bytes(const std::vector<protocol::listing_entry>& entries) {
  std::string body;
  for (const protocol::listing_entry& e : entries) {
    const bool appended = protocol::append_listing_entry(body, e);
    EXPECT_TRUE(appended) << e.name;
  }
  return body;
}

const std::vector<protocol::listing_entry> two_entries = {{'-', 5, 1700000000, "alpha"},
                                                          {'d', 0, 1700000001, "beta"}};

struct listing_case {
  const char* name;
  dialect speaks;
  std::string sent;
  answer_kind kind;
  std::string names;                  // what came as names
  std::vector<std::string> entries;   // the names of the entries that came
  std::string malformed;
};

void PrintTo(const listing_case& c, std::ostream* os) { *os << c.name; }

const listing_case listing_cases[] = {
    {"PlainNames", dialect::plain, "alpha\nbeta\n" + std::string(protocol::end_marker),
     answer_kind::accepted, "alpha\nbeta\n", {}, ""},
    {"PlainWithoutItsMarker", dialect::plain, "alpha\nbe", answer_kind::lost, "alpha\nbe", {}, ""},
    {"ExtendedEntries", dialect::extended,
     u64(entries_bytes(two_entries).size()) + entries_bytes(two_entries), answer_kind::accepted,
     "", {"alpha", "beta"}, ""},
    {"ExtendedPastTheLimit", dialect::extended, u64(protocol::max_listing_size + 1),
     answer_kind::malformed, "", {},
     "a listing of " + std::to_string(protocol::max_listing_size + 1) + " bytes, more than the " +
         std::to_string(protocol::max_listing_size) + " a listing may have"},
    // One byte of the next entry past the end of its length.
    {"ExtendedEntriesThatDoNotFillIt", dialect::extended,
     u64(entries_bytes(two_entries).size() - 1) + entries_bytes(two_entries),
     answer_kind::malformed, "", {"alpha"},
     "a listing whose entries do not fill its " +
         std::to_string(entries_bytes(two_entries).size() - 1) + " bytes"},
    {"ExtendedCutShort", dialect::extended,
     u64(entries_bytes(two_entries).size()) + entries_bytes(two_entries).substr(0, 3),
     answer_kind::lost, "", {}, ""},
};

class client_dialect_listing : public testing::TestWithParam<listing_case> {};

TEST_P(client_dialect_listing, ComesToTheSinkAsTheDialectSendsIt) {
  const listing_case& c = GetParam();
  std::optional<protocol::connection> conn = after_sent(c.sent);
  ASSERT_TRUE(conn);
  std::string names;
  std::vector<std::string> entries;
  const protocol::client_answer a = make(c.speaks)->receive_listing(
      *conn, {[&names](const char* data, std::size_t n) { names.append(data, n); },
              [&entries](std::span<const protocol::listing_entry> batch) {
                for (const protocol::listing_entry& e : batch) entries.push_back(e.name);
              }});
  EXPECT_EQ(a.kind, c.kind);
  EXPECT_EQ(names, c.names);
  EXPECT_EQ(entries, c.entries);
  EXPECT_EQ(a.malformed, c.malformed);
}

INSTANTIATE_TEST_SUITE_P(ClientDialect, client_dialect_listing, testing::ValuesIn(listing_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace fsrv
