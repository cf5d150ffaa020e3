// Faults over real sockets: clients that vanish, stall, reset, half-close or send garbage.
// After each, the server must serve the next client, and no file may be lost or torn.
#include <sys/socket.h>

#include <filesystem>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_service.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

using namespace std::string_literals;

// Each test starts its own server, puts files straight into the served directory, misbehaves on
// one or more connections and then calls expect_next_client_served, which runs a whole session on
// a new connection. The faulty connections live in inner scopes or loop bodies, so they are gone
// before that session starts. Where stored data is at stake, the tests also read the served
// directory directly, so a wrong file shows even apart from what the server sends.
constexpr std::string_view passwd = "alice secret s\nbob hunter2 r\n";

// A fresh client logs in, lists and downloads name, then quits: the server serves it.
void expect_next_client_served(running_server& server, std::string_view name,
                               std::string_view content) {
  // A failed ASSERT in this void helper returns from the helper alone; the calling test still runs
  // its remaining checks.
  base::unique_fd c = server.connect();
  ASSERT_TRUE(log_in(c.get(), "alice", "secret"));
  ASSERT_TRUE(send_bytes(c.get(), list_request));
  // Reading up to the marker takes the whole listing off the connection, so the download's answer
  // starts cleanly after it.
  const std::string listing = recv_until(c.get(), marker_bytes);
  EXPECT_EQ(listing.substr(0, suc_reply.size()), suc_reply);
  EXPECT_NE(listing.find(std::string(name) + "\n"), std::string::npos) << listing;
  EXPECT_EQ(download(c.get(), name), stream_of(content));
  ASSERT_TRUE(send_bytes(c.get(), quit_request));
  EXPECT_TRUE(peer_closed(c.get()));
  EXPECT_TRUE(server.process().running());
}

TEST(Faults, ClientVanishesMidDownload) {
  running_server server(passwd);
  const std::string content = plain_content(16 << 20, 1);  // far more than socket buffers hold
  write_text(server.served("big"), content);
  {
    base::unique_fd c = server.connect();
    ASSERT_TRUE(log_in(c.get(), "alice", "secret"));
    ASSERT_TRUE(send_bytes(c.get(), file_request('r', "big")));
    // The client takes 6 + 65536 = 65542 bytes of a 16777216-byte file, which shows that content
    // is flowing and leaves most of it unsent at the reset.
    EXPECT_EQ(recv_exact(c.get(), suc_reply.size() + 65536).substr(0, 6), suc_reply);
    close_with_reset(c);
  }
  EXPECT_EQ(read_text(server.served("big")), content);
  expect_next_client_served(server, "big", content);
}

TEST(Faults, ClientVanishesMidUploadLeavesTheOldFileWhole) {
  running_server server(passwd);
  const std::string old_content = "the old content\n";
  write_text(server.served("keep.txt"), old_content);
  {
    base::unique_fd c = server.connect();
    ASSERT_TRUE(log_in(c.get(), "alice", "secret"));
    ASSERT_TRUE(send_bytes(c.get(), file_request('w', "keep.txt")));
    // Waiting for the reply makes sure the upload was accepted, so the bytes that follow are file
    // content.
    ASSERT_EQ(recv_exact(c.get(), 6), suc_reply);
    ASSERT_TRUE(send_bytes(c.get(), plain_content(1 << 20, 2)));  // no marker: cut off
    close_with_reset(c);
  }
  expect_next_client_served(server, "keep.txt", old_content);
  EXPECT_EQ(read_text(server.served("keep.txt")), old_content);
  // An empty list means that the cut-off upload left no temporary file beside the old one.
  EXPECT_EQ(temporary_files(server.served("")), std::vector<std::string>{});

  // The same client gone after a marker prefix: nothing of it lands either.
  {
    base::unique_fd c = server.connect();
    ASSERT_TRUE(log_in(c.get(), "alice", "secret"));
    ASSERT_TRUE(send_bytes(c.get(), file_request('w', "keep.txt")));
    ASSERT_EQ(recv_exact(c.get(), 6), suc_reply);
    // The stream ends inside a possible marker, so the server meets the end while it cannot yet
    // tell content from marker.
    ASSERT_TRUE(send_bytes(c.get(), "new content<EO"));
    c.reset();  // an orderly close in the middle of the stream
  }
  expect_next_client_served(server, "keep.txt", old_content);
  EXPECT_EQ(temporary_files(server.served("")), std::vector<std::string>{});
}

TEST(Faults, SilentClientThatResets) {
  running_server server(passwd);
  write_text(server.served("a.txt"), "a\n");
  for (int i = 0; i < 3; ++i) {
    base::unique_fd c = server.connect();
    ASSERT_TRUE(nothing_arrives(c.get(), 100ms));
    close_with_reset(c);
  }
  expect_next_client_served(server, "a.txt", "a\n");
}

TEST(Faults, ThousandClientsSendingRandomBytes) {
  running_server server(passwd);
  write_text(server.served("a.txt"), "a\n");
  if (!may_inspect(server.process().pid()))
    GTEST_SKIP() << "the server is not dumpable: only root may count its descriptors";
  // The count is taken before the first client and compared after the last; one descriptor leaked
  // per client would raise it by 1000.
  const std::size_t descriptors_before = open_descriptors(server.process().pid());
  // The fixed seed repeats the same lengths, bytes and choice of resets in every run, so a traced
  // index names the same input again.
  std::mt19937 rng(20261222);
  for (int i = 0; i < 1000; ++i) {
    SCOPED_TRACE(i);
    // The length runs from 1 to 1500, so no client sends an empty message.
    std::string bytes(1 + rng() % 1500, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    base::unique_fd c = server.connect();
    ASSERT_TRUE(c);
    // The result is left unchecked: a send that fails does not fail the test.
    send_bytes(c.get(), bytes);
    if (rng() % 4 == 0) {
      close_with_reset(c);
      continue;
    }
    // Garbage can give a user name, never a login: only six-byte status replies come back.
    ::shutdown(c.get(), SHUT_WR);
    const std::string replies = recv_until_close(c.get());
    // Replies must be whole: 12 bytes are checked at offsets 0 and 6, while 7 fail here. No reply
    // at all passes too.
    ASSERT_EQ(replies.size() % 6, 0u) << replies;
    for (std::size_t at = 0; at < replies.size(); at += 6) {
      const std::string_view reply = std::string_view(replies).substr(at, 6);
      ASSERT_TRUE(reply == suc_reply || reply == err_reply) << replies;
    }
  }
  expect_next_client_served(server, "a.txt", "a\n");
  EXPECT_EQ(open_descriptors(server.process().pid()), descriptors_before);
}

TEST(Faults, ClientThatHalfClosesAfterItsRequestGetsTheWholeAnswer) {
  running_server server(passwd);
  const std::string content = plain_content(3 << 20, 3);
  write_text(server.served("big"), content);
  {
    base::unique_fd c = server.connect();
    ASSERT_TRUE(log_in(c.get(), "alice", "secret"));
    ASSERT_TRUE(send_bytes(c.get(), file_request('r', "big")));
    ::shutdown(c.get(), SHUT_WR);
    // Reading until the close checks two things: the answer is complete, and nothing follows it.
    EXPECT_EQ(recv_until_close(c.get(), 20000ms), stream_of(content));
  }
  {
    base::unique_fd c = server.connect();
    ASSERT_TRUE(log_in(c.get(), "alice", "secret"));
    ASSERT_TRUE(send_bytes(c.get(), list_request));
    ::shutdown(c.get(), SHUT_WR);
    const std::string listing = recv_until_close(c.get());
    EXPECT_EQ(listing.substr(0, 6), suc_reply);
    EXPECT_NE(listing.find("big\n"), std::string::npos);
    EXPECT_EQ(listing.substr(listing.size() - 6), marker_bytes);
  }
  {
    // An upload whose sender half-closes right after the marker is stored whole.
    base::unique_fd c = server.connect();
    ASSERT_TRUE(log_in(c.get(), "alice", "secret"));
    ASSERT_TRUE(send_bytes(c.get(), file_request('w', "up.txt")));
    ASSERT_EQ(recv_exact(c.get(), 6), suc_reply);
    ASSERT_TRUE(send_bytes(c.get(), "uploaded\n"s + std::string(marker_bytes)));
    ::shutdown(c.get(), SHUT_WR);
    // The reply to the request was already read, so a finished upload adds nothing before the
    // server closes.
    EXPECT_EQ(recv_until_close(c.get()), "");
  }
  expect_next_client_served(server, "up.txt", "uploaded\n");
  EXPECT_EQ(read_text(server.served("big")), content);
}

}  // namespace

}  // namespace fsrv::test
