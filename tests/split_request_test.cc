// Our client and server through a relay that cuts every request right after its "<EOC>",
// so that the request's last NUL (and an extended request's parameter block) comes in a
// receive of its own, and an upload whose bytes the server receives cut at every offset:
// each transfer moves the whole file or is refused, never a file read from shifted bytes,
// nor content run as requests.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sha256.h"
#include "protocol/extended.h"
#include "support/cutting_relay.h"
#include "support/harness.h"
#include "support/script_client.h"

namespace fsrv::test {

namespace {

using namespace std::string_literals;

constexpr std::uint16_t service_port = 15001;
constexpr std::uint16_t relay_port = 15002;

// A file of 102,400 bytes whose content holds, where a server that read its upload's size
// a byte early (400 bytes) would take the next request, an upload of pwned.txt whose
// block, read a byte early as well, announces five bytes: PWNED.
std::string content_holding_a_request() {
  std::string content = plain_content(102400, 7);
  const std::string request = "w pwned.txt\0<EOC>\0"s + "\0\0\0\0\0\0\x05\0"s + "PWNED";
  content.replace(399, request.size(), request);
  return content;
}

struct split_case {
  const char* label;
  std::vector<std::string> args;  // after the connection options and the address
  std::optional<std::string> local;   // a file the client has before the run: big.bin
  std::optional<std::string> served;  // a file the server has before the run: big.bin
  // What the run leaves: big.bin on the side it went to.
  bool upload;
};

TEST(SplitRequests, ATransferCutAfterItsEocMovesTheWholeFile) {
  const std::string big = plain_content(102400, 3);
  const std::string twelve = "twelve bytes";
  const split_case cases[] = {
      {"extended put", {"put", "big.bin"}, big, std::nullopt, true},
      {"extended put, verified", {"--verify", "put", "big.bin"}, big, std::nullopt, true},
      {"extended put of content that holds a request", {"put", "big.bin"},
       content_holding_a_request(), std::nullopt, true},
      {"extended get, verified", {"--verify", "get", "big.bin"}, std::nullopt, big, false},
      {"plain put", {"--plain-protocol", "put", "big.bin"}, twelve, std::nullopt, true},
      {"plain get", {"--plain-protocol", "get", "big.bin"}, std::nullopt, twelve, false},
  };
  for (const split_case& c : cases) {
    SCOPED_TRACE(c.label);
    running_server server("alice secret s\n", service_port,
                          "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n");
    script_client client;
    if (c.local) write_text(client.local("big.bin"), *c.local);
    if (c.served) write_text(server.served("big.bin"), *c.served);
    cutting_relay relay(relay_port, service_port);
    ASSERT_TRUE(relay.listening());
    std::vector<std::string> args{"--port=" + std::to_string(relay_port), "--reply-timeout=10",
                                  "127.0.0.1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const run_outcome o = client.run(args);
    EXPECT_TRUE(relay.finish()) << "the server did not read a cut's first part";
    EXPECT_GT(relay.cuts(), 0u);
    EXPECT_EQ(o.status, 0) << o.err;
    const std::string expected = c.local ? *c.local : *c.served;
    const std::string arrived =
        c.upload ? server.served("big.bin") : client.local("big.bin");
    EXPECT_TRUE(std::filesystem::exists(arrived)) << o.err;
    if (std::filesystem::exists(arrived)) {
      EXPECT_EQ(std::filesystem::file_size(arrived), expected.size());
      EXPECT_TRUE(read_text(arrived) == expected);
    }
    EXPECT_FALSE(std::filesystem::exists(server.served("pwned.txt")));
  }
}

// An extended, verified upload whose bytes the server receives cut at each offset in turn
// (the rest only once it has read what came before) is stored whole every time.
TEST(SplitRequests, AnUploadCutAtEveryOffsetIsStoredWhole) {
  running_server server("alice secret s\n", service_port,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n");
  const std::string content = "twenty bytes of text";
  std::optional<base::sha256> digest = base::sha256::start();
  ASSERT_TRUE(digest && digest->update(content.data(), content.size()));
  const std::optional<base::sha256_digest> sum = digest->finish();
  ASSERT_TRUE(sum);
  const auto block = protocol::build_write_params({content.size(), true, false});
  const std::string stream = file_request('w', "up") + std::string(block.data(), block.size()) +
                             content + std::string(reinterpret_cast<const char*>(sum->data()),
                                                   sum->size());
  const std::string stored = std::string(suc_reply) + std::string(8, '\0') + std::string(suc_reply);
  for (std::size_t cut = 1; cut < stream.size(); ++cut) {
    SCOPED_TRACE("cut after byte " + std::to_string(cut));
    std::filesystem::remove(server.served("up"));
    const unique_fd c = server.connect();
    ASSERT_TRUE(send_bytes(c.get(), offering_user_request("alice")));
    ASSERT_EQ(recv_exact(c.get(), 6), ext_token);
    ASSERT_TRUE(send_bytes(c.get(), password_request("secret")));
    ASSERT_EQ(recv_exact(c.get(), 6), suc_reply);
    ASSERT_TRUE(send_bytes(c.get(), stream.substr(0, cut)));
    ASSERT_TRUE(wait_until_read(c.get(), service_port));
    ASSERT_TRUE(send_bytes(c.get(), stream.substr(cut)));
    EXPECT_EQ(recv_exact(c.get(), stored.size()), stored);
    EXPECT_EQ(read_text(server.served("up")), content);
    EXPECT_TRUE(send_bytes(c.get(), quit_request));
    EXPECT_TRUE(peer_closed(c.get()));
  }
}

}  // namespace

}  // namespace fsrv::test
