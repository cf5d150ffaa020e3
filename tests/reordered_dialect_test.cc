#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/client_dialect.h"
#include "protocol/connection.h"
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

// A refusal in the test dialect's layout: its text's length before its code.
std::string reordered_refusal(protocol::reason_code code, const std::string& text) {
  std::string r = protocol::build_refusal({code, text});
  std::swap(r[protocol::token_size], r[protocol::token_size + 1]);
  return r;
}

// A download's local side that drops the content.
struct dropping_sink final : protocol::download_sink {
  bool begin(const std::optional<protocol::file_header>&) override { return true; }
  bool take(const char*, std::size_t) override { return true; }
  int fd() const override { return -1; }
  std::uint64_t piece() override { return 1 << 20; }
  void written(std::uint64_t) override {}
  bool write_failed(int) override { return true; }
  void whole(std::string_view) override { came_whole = true; }
  bool came_whole = false;
};

// An upload's local side whose content is the bytes given.
struct bytes_source final : protocol::upload_source {
  explicit bytes_source(std::string b) : bytes(std::move(b)) {}
  bool start_at(std::uint64_t) override { return true; }
  protocol::send_result send_marked(protocol::connection&, const protocol::send_progress&) override {
    return {protocol::send_status::send_failed};
  }
  protocol::send_result send_sized(protocol::connection& conn, std::uint64_t length,
                                   const protocol::send_progress&) override {
    if (length != bytes.size() || !conn.send_all(bytes)) return {protocol::send_status::send_failed};
    return {protocol::send_status::ok, length};
  }
  void sent(std::uint64_t) override {}
  std::optional<std::string> digest() override { return std::nullopt; }
  std::string bytes;
};

}  // namespace

// The answers at a transfer's end, a download's trailer and an upload's answer, are read
// in the dialect's own layout, though its transfers are the extended ones.
TEST(ReorderedDialect, TheAnswersAtATransfersEndAreReadInItsOwnLayout) {
  const std::unique_ptr<protocol::client_dialect> dialect = reordered_row().make_client();
  const std::string why = "changed while it was sent: hello";
  struct transfer_case {
    const char* label;
    std::string server_says;  // all that the server sends once the request is accepted
  };
  protocol::file_header header{5, 0, 0};
  const transfer_case cases[] = {
      {"a download", bytes_of(protocol::build_file_header(header)) + "hello" +
                         reordered_refusal(protocol::reason_code::changed, why)},
      {"an upload", u64(0) + reordered_refusal(protocol::reason_code::changed, why)},
  };
  for (const transfer_case& c : cases) {
    SCOPED_TRACE(c.label);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    protocol::connection client{unique_fd(fds[0])};
    const unique_fd server(fds[1]);
    ASSERT_TRUE(send_bytes(server.get(), c.server_says));
    protocol::client_answer answer;
    if (c.label == std::string_view("a download")) {
      dropping_sink sink;
      const protocol::download_outcome r = dialect->receive_file(client, {}, sink);
      EXPECT_TRUE(sink.came_whole);
      EXPECT_FALSE(r.given_up);
      answer = r.answer;
    } else {
      bytes_source source("abcde");
      const protocol::upload_outcome r =
          dialect->send_upload(client, protocol::write_params{5}, source);
      EXPECT_EQ(r.sent.status, protocol::send_status::ok);
      EXPECT_EQ(recv_exact(server.get(), 5), "abcde");
      answer = r.answer;
    }
    ASSERT_EQ(answer.kind, protocol::answer_kind::refused) << answer.malformed;
    ASSERT_TRUE(answer.refused);
    EXPECT_EQ(answer.refused->code, protocol::reason_code::changed);
    EXPECT_EQ(answer.refused->text, why);
  }
}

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
