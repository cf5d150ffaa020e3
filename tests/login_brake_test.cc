// The brake on login storms: a cap on the sessions whose client has not logged in yet,
// with random early drop as they fill, and a wait after each failed password check that
// holds up the guesser alone.
#include <algorithm>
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

// Unset, the brake is OpenSSH's MaxStartups 10:30:100, held within MAX_CLIENTS: nobody
// is turned away while fewer than 10 (or MAX_CLIENTS) have not logged in. A cap set to
// MAX_CLIENTS or more turns it off, as does a start not below MAX_CLIENTS.
TEST(LoginBrake, TheBrakeStartsAtTenAndIsFullAtAHundredOrMaxClients) {
  struct row {
    unsigned max_clients;
    unsigned max_unauthenticated;  // 0: not set
    unsigned start_set;            // 0: not set
    unsigned rate_set;             // 101: not set
    std::optional<server::login_brake> brake;
  };
  using b = server::login_brake;
  const row rows[] = {
      {1, 0, 0, 101, std::nullopt},          {4, 0, 0, 101, std::nullopt},
      {8, 0, 0, 101, std::nullopt},          {10, 0, 0, 101, std::nullopt},
      {11, 0, 0, 101, b{10, 30, 11}},        {32, 0, 0, 101, b{10, 30, 32}},
      {1024, 0, 0, 101, b{10, 30, 100}},     {32, 16, 0, 101, b{10, 30, 16}},
      {32, 4, 0, 101, b{4, 30, 4}},          {8, 3, 0, 101, b{3, 30, 3}},
      {8, 8, 0, 101, std::nullopt},          {8, 20, 0, 101, std::nullopt},
      {1, 5, 0, 101, std::nullopt},          {1024, 0, 50, 0, b{50, 0, 100}},
      {1024, 512, 256, 100, b{256, 100, 512}}, {64, 0, 64, 101, std::nullopt},
  };
  for (const row& r : rows) {
    server::server_config config;
    config.max_clients = r.max_clients;
    config.max_unauthenticated = r.max_unauthenticated;
    if (r.start_set != 0) config.unauthenticated_drop_start = r.start_set;
    if (r.rate_set != 101) config.unauthenticated_drop_rate = r.rate_set;
    const std::optional<server::login_brake> brake = server::brake_of(config);
    SCOPED_TRACE(testing::Message() << r.max_clients << " clients, " << r.max_unauthenticated
                                    << " set, start " << r.start_set);
    ASSERT_EQ(brake.has_value(), r.brake.has_value());
    if (!brake) continue;
    EXPECT_EQ(brake->start, r.brake->start);
    EXPECT_EQ(brake->rate, r.brake->rate);
    EXPECT_EQ(brake->full, r.brake->full);
  }
}

// Over one whole round of draws the share of clients turned away is exact: none below
// the start, rate percent at it, then rising evenly, all at full and beyond.
TEST(LoginBrake, EarlyDropRisesEvenlyFromTheRateAtTheStartToAll) {
  const server::login_brake brakes[] = {{10, 30, 100}, {10, 30, 32}, {1, 0, 2},
                                        {8, 0, 16},    {3, 100, 9},  {5, 30, 5}};
  for (const server::login_brake& brake : brakes) {
    const unsigned span = brake.full - brake.start;
    const unsigned round = std::max(1U, 100 * span);  // the draws that make one whole round
    for (unsigned waiting = 0; waiting <= brake.full + 2; ++waiting) {
      unsigned dropped = 0;
      for (std::uint32_t draw = 0; draw < round; ++draw)
        dropped += server::drop_new_client(waiting, brake, draw + 7 * round) ? 1 : 0;
      const unsigned expected =
          waiting < brake.start  ? 0
          : waiting >= brake.full ? round
                                  : brake.rate * span + (100 - brake.rate) * (waiting - brake.start);
      EXPECT_EQ(dropped, expected) << brake.start << ":" << brake.rate << ":" << brake.full
                                   << ", " << waiting << " waiting";
    }
    // The far ends hold for any draw at all.
    for (const std::uint32_t draw : {0U, 1U, 0x7fffffffU, 0xffffffffU}) {
      if (brake.start > 0) {
        EXPECT_FALSE(server::drop_new_client(brake.start - 1, brake, draw));
      }
      EXPECT_TRUE(server::drop_new_client(brake.full, brake, draw));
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

// With a cap of 2 early drop starts at 2, all of them: the ends are certain, whatever is
// drawn.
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
