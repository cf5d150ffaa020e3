#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "protocol/dialects.h"
#include "protocol/extended.h"
#include "protocol/requests.h"
#include "protocol/tokens.h"

namespace fsrv::test {

using namespace std::string_literals;

std::string user_request(std::string_view name, std::string_view filler) {
  char buf[protocol::message_size];
  EXPECT_EQ(protocol::build_user_request(buf, name), protocol::message_size);
  std::string request(buf, protocol::message_size);
  request.replace(name.size() + 3, filler.size(), filler);
  return request;
}

// A 'u' request chooses the row whose token follows the name's NUL at once, and none
// otherwise: a request that offers nothing, or offers it a byte late, speaks plain.
TEST(Dialects, AUserRequestChoosesTheRowOfItsToken) {
  struct row_case {
    std::string request;
    std::string_view chosen;  // the row's name; empty for none
  };
  const row_case cases[] = {
      {user_request("alice", protocol::token_ext), "extended"},
      {user_request("alice", {}), {}},
      {user_request("alice", "\0<XT1>\0"s), {}},
      {user_request("alice", "<XT9>\0"s), {}},
      {user_request(std::string(43, 'b'), protocol::token_ext), "extended"},
      {"u"s, {}},
      {"l\0<XT1>\0"s, {}},
  };
  for (const row_case& c : cases) {
    SCOPED_TRACE(c.request);
    const protocol::dialect_row* row =
        protocol::dialect_offering(protocol::offered_token(c.request));
    EXPECT_EQ(row ? row->name : std::string_view{}, c.chosen);
    // Our own offer and the table agree.
    if (c.request[0] == 'u') {
      EXPECT_EQ(protocol::offers_extension(c.request), c.chosen == "extended");
    }
  }
}

TEST(Dialects, PlainComesFirstAndOffersNothing) {
  ASSERT_FALSE(protocol::dialects().empty());
  EXPECT_EQ(&protocol::dialects().front(), &protocol::plain_dialect());
  EXPECT_TRUE(protocol::plain_dialect().offer.empty());
  EXPECT_EQ(protocol::dialect_offering({}), nullptr);
  for (const protocol::dialect_row& row : protocol::dialects())
    EXPECT_NE(row.make_server, nullptr) << row.name;
}

// A test's own row is found by its token; one whose token is taken, or no token at all,
// is not added, so that no offer ever names two dialects.
TEST(Dialects, ATestAddsARowOfItsOwn) {
  const std::string_view token{"<XT7>\0", protocol::token_size};
  const protocol::dialect_row extended = *protocol::dialect_offering(protocol::token_ext);
  EXPECT_FALSE(protocol::add_dialect({"again", protocol::token_ext, extended.make_server, nullptr}));
  EXPECT_FALSE(protocol::add_dialect({"short", "<XT7>", extended.make_server, nullptr}));
  ASSERT_TRUE(protocol::add_dialect({"seventh", token, extended.make_server, nullptr}));
  const protocol::dialect_row* row =
      protocol::dialect_offering(protocol::offered_token(user_request("alice", token)));
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->name, "seventh");
  EXPECT_EQ(protocol::dialects().back().name, "seventh");
  EXPECT_EQ(protocol::dialect_offering(protocol::token_ext)->name, "extended");
}

}  // namespace fsrv::test
