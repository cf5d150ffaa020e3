#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/extended.h"
#include "protocol/tokens.h"
#include "support/harness.h"
#include "support/reordered_dialect.h"

// A dialect the tests alone define, spoken end to end by the server program built with
// its row: every exchange goes through the dialect's objects, and nothing in the server
// names it.
namespace fsrv::test {

namespace {

using namespace std::string_literals;

const std::string passwd = "alice secret s\n";

std::string offer(std::string_view token) {
  std::string r = user_request("alice");
  r.replace(std::string_view("u alice").size() + 1, token.size(), token);
  return r;
}

template <std::size_t N>
std::string bytes_of(const std::array<char, N>& a) {
  return std::string(a.data(), a.size());
}

std::string u64(std::uint64_t v) {
  std::array<char, 8> b{};
  protocol::put_u64(b, v);
  return bytes_of(b);
}

std::string with_test_dialect() { return FSRV_TEST_DIALECT_SERVER_BIN; }

// Logs in offering the test dialect's token; the answer.
std::string offer_and_log_in(int fd) {
  if (!send_bytes(fd, offer(reordered_token))) return {};
  const std::string answer = recv_exact(fd, protocol::token_size);
  if (!send_bytes(fd, password_request("secret"))) return {};
  return answer + recv_exact(fd, protocol::token_size);
}

}  // namespace

TEST(ReorderedDialect, ServesEveryExchangeInItsOwnLayout) {
  running_server server(passwd, 15001, {}, server_start::listening, with_test_dialect());
  write_text(server.served("hello"), "hello world");
  const unique_fd conn = server.connect();
  const int fd = conn.get();
  ASSERT_EQ(offer_and_log_in(fd), std::string(reordered_token) + std::string(protocol::token_suc));
  EXPECT_TRUE(wait_for_text(server.trace_path(), "Reordered protocol with "));

  // A refusal: its text's length before its code.
  const std::string missing_text = "no such file: missing";
  ASSERT_TRUE(send_bytes(fd, file_request('r', "missing") + bytes_of(protocol::build_read_params({}))));
  EXPECT_EQ(recv_exact(fd, protocol::token_size + 2 + missing_text.size()),
            std::string(protocol::token_err) + static_cast<char>(missing_text.size()) +
                static_cast<char>(protocol::reason_code::not_found) + missing_text);

  // A download: the header, the content, the trailer.
  ASSERT_TRUE(send_bytes(fd, file_request('r', "hello") + bytes_of(protocol::build_read_params({}))));
  const std::string head = recv_exact(fd, protocol::token_size + protocol::file_header_size);
  ASSERT_EQ(head.substr(0, protocol::token_size), protocol::token_suc);
  const protocol::parsed<protocol::file_header> header =
      protocol::parse_file_header(std::string_view(head).substr(protocol::token_size));
  ASSERT_EQ(header.status, protocol::parse_status::ok);
  EXPECT_EQ(header.value.size, 11u);
  EXPECT_EQ(recv_exact(fd, 11 + protocol::token_size), "hello world" + std::string(protocol::token_suc));

  // An upload: the offset it starts from, the content, the acknowledgement.
  ASSERT_TRUE(send_bytes(fd, file_request('w', "up") + bytes_of(protocol::build_write_params({5}))));
  EXPECT_EQ(recv_exact(fd, protocol::token_size + 8), std::string(protocol::token_suc) + u64(0));
  ASSERT_TRUE(send_bytes(fd, "abcde"));
  EXPECT_EQ(recv_exact(fd, protocol::token_size), protocol::token_suc);
  EXPECT_EQ(read_text(server.served("up")), "abcde");

  // A listing: its length and its entries.
  ASSERT_TRUE(send_bytes(fd, "l<EOC>\0"s));
  const std::string listed = recv_exact(fd, protocol::token_size + 8);
  ASSERT_EQ(listed.substr(0, protocol::token_size), protocol::token_suc);
  const std::uint64_t length = protocol::get_u64(
      std::span<const char, 8>(listed.data() + protocol::token_size, 8));
  const protocol::parsed<std::vector<protocol::listing_entry>> entries =
      protocol::parse_listing(recv_exact(fd, length));
  ASSERT_EQ(entries.status, protocol::parse_status::ok);
  std::vector<std::string> names;
  for (const protocol::listing_entry& e : entries.value) names.push_back(e.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "hello"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "up"), names.end());
}

// The server built without the row never reads the offer: the session is plain, as with
// a server that knows no dialect, and so is one whose settings take no offer.
TEST(ReorderedDialect, AServerWithoutTheRowOrWithoutExtensionsSpeaksPlain) {
  struct plain_case {
    const char* label;
    std::string binary;
    std::string config;
  };
  const plain_case cases[] = {
      {"without the row", {}, {}},
      {"EXTENSIONS=0", with_test_dialect(),
       "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\nEXTENSIONS=0\n"},
  };
  for (const plain_case& c : cases) {
    SCOPED_TRACE(c.label);
    running_server server(passwd, 15001, c.config, server_start::listening, c.binary);
    const unique_fd conn = server.connect();
    ASSERT_EQ(offer_and_log_in(conn.get()),
              std::string(protocol::token_suc) + std::string(protocol::token_suc));
    ASSERT_TRUE(send_bytes(conn.get(), file_request('r', "missing")));
    EXPECT_EQ(recv_exact(conn.get(), protocol::token_size), protocol::token_err);
  }
}

}  // namespace fsrv::test
