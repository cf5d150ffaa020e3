// Our client and server through a relay that cuts every request right after its "<EOC>",
// so that the request's last NUL (and an extended request's parameter block) comes in a
// receive of its own: each transfer moves the whole file or is refused, never a file
// read from shifted bytes, nor content run as requests.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace

}  // namespace fsrv::test
