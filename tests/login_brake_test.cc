// The brake on login storms: a cap on the sessions whose client has not logged in yet,
// with random early drop as they fill, and a wait after each failed password check that
// holds up the guesser alone.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "server/config.h"
#include "server/login_brake.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

std::string config_with(std::string_view extra) {
  return "PORT_NO=15001\nPASSWORD_FILE=passwd\n" + std::string(extra);
}

std::size_t occurrences(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Waits until the file holds what at least n times, up to five seconds.
bool wait_for_count(const std::string& path, std::string_view what, std::size_t n) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (occurrences(read_text(path), what) >= n) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// A cap not below MAX_CLIENTS is none: MAX_UNAUTHENTICATED = MAX_CLIENTS turns it off.
TEST(LoginBrake, TheCapIsHalfOfMaxClientsUnlessSetAndNoneFromMaxClientsOn) {
  struct row {
    unsigned max_clients;
    unsigned max_unauthenticated;  // 0: not set
    std::optional<unsigned> cap;
  };
  const row rows[] = {{1, 0, std::nullopt}, {2, 0, 1},           {3, 0, 1},
                      {32, 0, 16},          {1024, 0, 512},      {8, 3, 3},
                      {8, 7, 7},            {8, 8, std::nullopt}, {8, 20, std::nullopt},
                      {1, 5, std::nullopt}};
  for (const row& r : rows) {
    server::server_config config;
    config.max_clients = r.max_clients;
    config.max_unauthenticated = r.max_unauthenticated;
    EXPECT_EQ(server::unauthenticated_cap(config), r.cap)
        << r.max_clients << " clients, " << r.max_unauthenticated << " set";
  }
}

// Over one whole round of draws the share of clients turned away is exact: none up to
// half of the cap, then rising evenly, all at the cap and beyond.
TEST(LoginBrake, EarlyDropRisesEvenlyFromHalfTheCapToAll) {
  for (const unsigned cap : {1U, 2U, 3U, 16U, 512U}) {
    const unsigned start = cap / 2;
    const unsigned round = cap - start;  // the draws that make one whole round
    for (unsigned waiting = 0; waiting <= cap + 2; ++waiting) {
      unsigned dropped = 0;
      for (std::uint32_t draw = 0; draw < round; ++draw)
        dropped += server::drop_new_client(waiting, cap, draw + 7 * round) ? 1 : 0;
      const unsigned expected = waiting <= start ? 0 : waiting >= cap ? round : waiting - start;
      EXPECT_EQ(dropped, expected) << "cap " << cap << ", " << waiting << " waiting";
    }
    // The far ends hold for any draw at all.
    for (const std::uint32_t draw : {0U, 1U, 0x7fffffffU, 0xffffffffU}) {
      EXPECT_FALSE(server::drop_new_client(start, cap, draw)) << cap;
      EXPECT_TRUE(server::drop_new_client(cap, cap, draw)) << cap;
    }
  }
}

// A client that got its "<SUC>" for 'u' runs in a session of its own.
unique_fd waiting_for_password(const running_server& server) {
  unique_fd fd = server.connect();
  EXPECT_TRUE(send_bytes(fd.get(), user_request("alice")));
  EXPECT_EQ(recv_exact(fd.get(), 6), suc_reply);
  return fd;
}

// With a cap of 2 early drop starts past 1: the ends are certain, whatever is drawn.
TEST(LoginBrake, SessionsNotLoggedInAreCappedAndLoggedInOnesDoNotCount) {
  running_server server("alice pw u\n", 15001,
                        config_with("MAX_CLIENTS=8\nMAX_UNAUTHENTICATED=2\n"));
  const std::string refusal = "\nRefused 127.0.0.1: 2 sessions not logged in yet\n";
  const unique_fd a = waiting_for_password(server);
  const unique_fd b = waiting_for_password(server);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    const unique_fd turned_away = server.connect();
    EXPECT_EQ(recv_until_close(turned_away.get()), "");
    EXPECT_TRUE(wait_for_text(server.trace_path(), refusal));
  }
  EXPECT_EQ(occurrences(server.trace(), refusal), 5U) << server.trace();
  // Once a has logged in, only b waits: one more is let in, and the next turned away.
  ASSERT_TRUE(send_bytes(a.get(), password_request("pw")));
  ASSERT_EQ(recv_exact(a.get(), 6), suc_reply);
  const unique_fd c = waiting_for_password(server);
  const unique_fd d = server.connect();
  EXPECT_EQ(recv_until_close(d.get()), "");
  // The logged-in session is served on.
  ASSERT_TRUE(send_bytes(a.get(), list_request));
  EXPECT_TRUE(recv_until(a.get(), marker_bytes).starts_with(suc_reply));
}

// The wait comes before the "<ERR>", for a known user as for an unknown one, and runs in
// the guesser's own session: another client logs in whole meanwhile.
TEST(LoginBrake, AFailedCheckWaitsInItsOwnSessionWhileOthersAreServed) {
  running_server server("alice pw u\n", 15001,
                        config_with("MAX_CLIENTS=4\nMAX_UNAUTHENTICATED=4\nFAILED_LOGIN_DELAY=3\n"));
  unique_fd known = server.connect();
  unique_fd unknown = server.connect();
  ASSERT_TRUE(send_bytes(known.get(), user_request("alice")));
  ASSERT_EQ(recv_exact(known.get(), 6), suc_reply);
  ASSERT_TRUE(send_bytes(unknown.get(), user_request("mallory")));
  ASSERT_EQ(recv_exact(unknown.get(), 6), suc_reply);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(send_bytes(known.get(), password_request("guess")));
  ASSERT_TRUE(send_bytes(unknown.get(), password_request("guess")));
  // Both checks have been made: each session now waits.
  ASSERT_TRUE(wait_for_count(server.trace_path(), " Read Failed.... ", 2)) << server.trace();
  const unique_fd other = server.connect();
  EXPECT_TRUE(log_in(other.get(), "alice", "pw"));
  for (const unique_fd* guesser : {&known, &unknown})
    EXPECT_TRUE(nothing_arrives(guesser->get(), 0ms));
  for (const unique_fd* guesser : {&known, &unknown}) {
    EXPECT_EQ(recv_exact(guesser->get(), 6, 20s), err_reply);
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 3s);
  }
  EXPECT_EQ(occurrences(server.trace(), "\nverify_user failed....\n"), 2U);
}

}  // namespace

}  // namespace fsrv::test
