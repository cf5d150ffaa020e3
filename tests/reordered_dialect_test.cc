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
#include "support/script_client.h"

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
std::string client_with_test_dialect() { return FSRV_TEST_DIALECT_CLIENT_BIN; }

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

  // A listing: a frame of its entries, the end frame, the trailer.
  ASSERT_TRUE(send_bytes(fd, "l<EOC>\0"s + bytes_of(protocol::build_list_params({true}))));
  const std::string listed = recv_exact(fd, protocol::token_size + protocol::listing_frame_header);
  ASSERT_EQ(listed.substr(0, protocol::token_size), protocol::token_suc);
  const std::uint32_t length = protocol::get_frame_length(
      std::span<const char, protocol::listing_frame_header>(listed.data() + protocol::token_size,
                                                            protocol::listing_frame_header));
  const protocol::parsed<std::vector<protocol::listing_entry>> entries =
      protocol::parse_listing(recv_exact(fd, length));
  ASSERT_EQ(entries.status, protocol::parse_status::ok);
  EXPECT_EQ(recv_exact(fd, protocol::listing_frame_header + protocol::token_size),
            std::string(protocol::listing_frame_header, '\0') + std::string(protocol::token_suc));
  std::vector<std::string> names;
  for (const protocol::listing_entry& e : entries.value) names.push_back(e.name);
  EXPECT_NE(std::find(names.begin(), names.end(), "hello"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "up"), names.end());
}

// A client turned away before its session starts hears why in the dialect it offered:
// the row's acceptance, then its refusal with the reason, its text's length first.
TEST(ReorderedDialect, ATurnedAwayClientHearsWhyInItsOwnLayout) {
  running_server server(passwd, 15001,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\nMAX_CLIENTS=8\nMAX_UNAUTHENTICATED=1\n",
                        server_start::listening, with_test_dialect());
  const unique_fd waiting = server.connect();
  ASSERT_TRUE(send_bytes(waiting.get(), user_request("alice")));
  ASSERT_EQ(recv_exact(waiting.get(), protocol::token_size), protocol::token_suc);
  const std::string text = "server busy: too many clients logging in; try again later";
  const unique_fd turned = server.connect();
  ASSERT_TRUE(send_bytes(turned.get(), offer(reordered_token)));
  EXPECT_EQ(recv_until_close(turned.get()),
            std::string(reordered_token) + std::string(protocol::token_err) +
                static_cast<char>(text.size()) + static_cast<char>(protocol::reason_code::busy) +
                text);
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

// The client program built with the row offers it, as the newest dialect it speaks, and
// goes on in the dialect the server takes: the row's against a server that has it, the
// extended one or the plain one against servers that know no more.
TEST(ReorderedDialect, TheRealClientSpeaksTheNewestDialectTheServerTakes) {
  struct pairing {
    const char* label;
    std::string client;  // empty: the client's own build
    std::string server;  // empty: the server's own build
    std::string config;
    std::string traced;         // the server's line for the dialect taken; empty for plain
    std::string refused;        // the client's line for the refused download
  };
  const std::string reasoned = "fsrv-client: get missing: Refused: no such file: missing\n";
  const std::string plain_refused = "fsrv-client: get missing: refused by the server\n";
  const pairing cases[] = {
      {"both with the row", client_with_test_dialect(), with_test_dialect(), {},
       "Reordered protocol with ", reasoned},
      {"a client without the row", {}, with_test_dialect(), {}, "Extended protocol with ",
       reasoned},
      // A server without the row never reads the offer: it answers "<SUC>", as one that
      // knows no dialect does, and the session stays plain.
      {"a server without the row", client_with_test_dialect(), {}, {}, {}, plain_refused},
      {"a server with EXTENSIONS=0", client_with_test_dialect(), with_test_dialect(),
       "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\nEXTENSIONS=0\n", {},
       plain_refused},
  };
  for (const pairing& c : cases) {
    SCOPED_TRACE(c.label);
    running_server server(passwd, 15001, c.config, server_start::listening, c.server);
    write_text(server.served("hello"), "hello world");
    script_client client(c.client);
    write_text(client.local("up.txt"), "abcde");
    const bool plain = c.traced.empty();
    std::vector<std::string> args{"-p", "15001", "--keep-going"};
    if (!plain) args.emplace_back("--verify");
    for (const char* a : {"127.0.0.1", "get", "missing", "ls", "get", "hello", "put", "up.txt"})
      args.emplace_back(a);
    const run_outcome o = client.run(args);
    EXPECT_EQ(o.status, 5) << o.err;  // the refused download's, the first failure
    EXPECT_NE(o.err.find(c.refused), std::string::npos) << o.err;
    EXPECT_NE(o.out.find("hello"), std::string::npos) << o.out;
    EXPECT_EQ(read_text(client.local("hello")), "hello world");
    EXPECT_EQ(read_text(server.served("up.txt")), "abcde");
    if (!plain) {
      EXPECT_TRUE(wait_for_text(server.trace_path(), c.traced));
      continue;
    }
    // A plain session verifies nothing: asked to, the client says so before any transfer.
    const run_outcome unverified =
        client.run({"-p", "15001", "--verify", "127.0.0.1", "get", "hello"});
    EXPECT_EQ(unverified.status, 8) << unverified.err;
  }
}

}  // namespace fsrv::test
