/*
 * Runs the announcer binary as a child process and checks, as a client of TCP port 15000, what it
 * sends, what it traces and how it ends. The fixture starts a child for each of its tests in a
 * fresh temporary directory and holds the test back until the start line is traced. The port is
 * fixed, so these tests cannot run side by side.
 */
#include <sys/socket.h>

#include <algorithm>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view start_line = "Announcing port 01 on TCP port 15000\n";

class announcer_test : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(wait_for_text(trace_path(), start_line)); }

  std::string trace_path() const { return dir_ / "trace.log"; }

  // Waits (up to five seconds) until the trace holds lines lines after the start line,
  // and no more.
  bool traced_connections(std::size_t lines) {
    const auto count = [this] {
      const std::string trace = read_text(trace_path());
      return static_cast<std::size_t>(std::count(trace.begin(), trace.end(), '\n'));
    };
    for (int i = 0; i < 500 && count() < lines + 1; ++i) std::this_thread::sleep_for(10ms);
    // Counts afresh, so a surplus line already written fails the check as a missing one does.
    return count() == lines + 1;
  }

  // Must stay above announcer_: members are built in this order and destroyed in reverse, so the
  // directory exists before the child starts in it and outlasts the child object.
  temp_dir dir_;
  child_process announcer_{{announcer_binary()}, dir_.path().string(), trace_path(),
                           dir_ / "stderr.log"};
};

TEST_F(announcer_test, SendsTheTwoDigitsAndHangsUpForEveryClient) {
  for (int i = 0; i < 3; ++i) {
    base::unique_fd c = connect_loopback(15000);
    ASSERT_TRUE(c);
    EXPECT_EQ(recv_until_close(c.get()), "01");
  }
  EXPECT_TRUE(traced_connections(3));
  EXPECT_EQ(read_text(trace_path()),
            std::string(start_line) + "Announced port 01 to 127.0.0.1\n"
                                      "Announced port 01 to 127.0.0.1\n"
                                      "Announced port 01 to 127.0.0.1\n");
}

TEST_F(announcer_test, ClientsThatGoAwayAtOnceNeverEndIt) {
  constexpr int vanishing = 20;
  for (int i = 0; i < vanishing; ++i) {
    base::unique_fd c = connect_loopback(15000);
    ASSERT_TRUE(c);
    // Even rounds reset the connection and odd ones shut it down, ten of each.
    if (i % 2 == 0) {
      close_with_reset(c);  // before the announcement is read
    } else {
      ::shutdown(c.get(), SHUT_RDWR);
    }
  }
  base::unique_fd c = connect_loopback(15000);
  ASSERT_TRUE(c);
  EXPECT_EQ(recv_until_close(c.get()), "01");
  EXPECT_TRUE(announcer_.running());
  // Vanished clients count too: 20 + 1 connections make 22 trace lines with the start line.
  EXPECT_TRUE(traced_connections(vanishing + 1)) << read_text(trace_path());
}

TEST(Announcer, PortInUseEndsWithStatus255) {
  temp_dir dir;
  child_process first({announcer_binary()}, dir.path().string(), dir / "first.log", dir / "first.err");
  // Without this wait the second process could win the port and the first would be the one to
  // fail.
  ASSERT_TRUE(wait_for_text(dir / "first.log", start_line));
  child_process second({announcer_binary()}, dir.path().string(), dir / "second.log",
                       dir / "second.err");
  EXPECT_EQ(second.wait_exit(5000ms), 255);
  EXPECT_EQ(read_text(dir / "second.err"), "bind: Address already in use\n");
  EXPECT_TRUE(first.running());
}

}  // namespace

}  // namespace fsrv::test
