// Penalties per source for logins that fail or are given up, and clients turned away for
// load or a penalty: one of ours is told that the server is busy, a plain one is closed
// as before.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "protocol/extended.h"
#include "server/config.h"
#include "server/source_penalties.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using server::source_penalties;
using clock_point = source_penalties::clock::time_point;

base::host_key key(const char* text) { return base::key_of(*base::parse_ip(text)); }

enum class event { failed, held, login, refused_for };

struct step {
  event what;
  double at;  // seconds after the start
  const char* from = "192.0.2.7";
  double held_or_left = 0;           // held: seconds the session held its place
  std::optional<long> expected = {};  // the penalty started, or (refused_for) left
};

struct penalty_case {
  const char* name;
  std::vector<step> steps;
  unsigned sources = 65536;
  std::string exempt = {};
};

// Each case a sequence of what the sessions tell, against the defaults: 7 s owed for a
// failed check, 1 s for each second a session held its place without a login, refused
// from 15 s owed, then twice as long each time up to 600 s.
TEST(SourcePenalties, GrowWithRepeatsUpToTheCapAndRunDownWhenTheyStop) {
  const std::vector<penalty_case> cases = {
      {"a first failure costs nothing yet", {{event::failed, 0}, {event::refused_for, 0}}},
      {"three failures at once: refused for the first penalty",
       {{event::failed, 0}, {event::failed, 0}, {event::failed, 0, "192.0.2.7", 0, 15},
        {event::refused_for, 0, "192.0.2.7", 0, 15},
        {event::refused_for, 14.5, "192.0.2.7", 0, 1},
        {event::refused_for, 15},
        {event::refused_for, 1, "192.0.2.8"}}},
      // What is owed runs down a second a second: one failed check a second owes 7, 13,
      // then 19, and the third is refused, as is the third of three seconds apart.
      {"failures a second apart add up by the third",
       {{event::failed, 0}, {event::failed, 1}, {event::failed, 2, "192.0.2.7", 0, 15}}},
      {"failures three seconds apart add up by the third",
       {{event::failed, 0}, {event::failed, 3}, {event::failed, 6, "192.0.2.7", 0, 15}}},
      {"failures far apart run down before they add up",
       {{event::failed, 0}, {event::failed, 6}, {event::failed, 12}, {event::failed, 18},
        {event::failed, 24}, {event::refused_for, 24}}},
      {"each penalty twice the last, up to the cap",
       {{event::failed, 0}, {event::failed, 0}, {event::failed, 0, "192.0.2.7", 0, 15},
        {event::failed, 15}, {event::failed, 15}, {event::failed, 15, "192.0.2.7", 0, 30},
        {event::failed, 45}, {event::failed, 45}, {event::failed, 45, "192.0.2.7", 0, 60},
        {event::failed, 105}, {event::failed, 105}, {event::failed, 105, "192.0.2.7", 0, 120},
        {event::failed, 225}, {event::failed, 225}, {event::failed, 225, "192.0.2.7", 0, 240},
        {event::failed, 465}, {event::failed, 465}, {event::failed, 465, "192.0.2.7", 0, 480},
        {event::failed, 945}, {event::failed, 945}, {event::failed, 945, "192.0.2.7", 0, 600},
        {event::failed, 1545}, {event::failed, 1545}, {event::failed, 1545, "192.0.2.7", 0, 600}}},
      {"a failure while refused, by a session let in before, is owed for later",
       {{event::failed, 0}, {event::failed, 0}, {event::failed, 0, "192.0.2.7", 0, 15},
        {event::failed, 1}, {event::failed, 2}, {event::refused_for, 2, "192.0.2.7", 0, 13}}},
      {"quiet for the cap after a penalty: the first penalty again",
       {{event::failed, 0}, {event::failed, 0}, {event::failed, 0, "192.0.2.7", 0, 15},
        {event::failed, 615}, {event::failed, 615}, {event::failed, 615, "192.0.2.7", 0, 15}}},
      {"a login forgets what was owed",
       {{event::failed, 0}, {event::failed, 0}, {event::login, 0}, {event::failed, 0},
        {event::refused_for, 0}}},
      {"a login forgets a penalty too",
       {{event::failed, 0}, {event::failed, 0}, {event::failed, 0, "192.0.2.7", 0, 15},
        {event::login, 1}, {event::refused_for, 1}}},
      {"a place held without a login costs its seconds",
       {{event::held, 0, "192.0.2.7", 0.9}, {event::held, 0, "192.0.2.7", 14.9},
        {event::refused_for, 0}, {event::held, 0, "192.0.2.7", 1.0, 15},
        {event::refused_for, 0, "192.0.2.7", 0, 15}}},
      {"a look that goes at once costs nothing, however often",
       {{event::held, 0, "192.0.2.7", 0.5}, {event::held, 0.1, "192.0.2.7", 0.5},
        {event::held, 0.2, "192.0.2.7", 0.99}, {event::refused_for, 0.3}}},
      {"an IPv6 /64 is one source, the next /64 another",
       {{event::failed, 0, "2001:db8::1"}, {event::failed, 0, "2001:db8::2"},
        {event::failed, 0, "2001:db8::ffff:1", 0, 15},
        {event::refused_for, 0, "2001:db8::9", 0, 15},
        {event::refused_for, 0, "2001:db8:0:1::1"}}},
      {"an IPv4 client of an IPv6 socket is its IPv4 address",
       {{event::failed, 0, "::ffff:192.0.2.7"}, {event::failed, 0}, {event::failed, 0, "192.0.2.7", 0, 15},
        {event::refused_for, 0, "::ffff:192.0.2.7", 0, 15},
        {event::refused_for, 0, "::ffff:192.0.2.8"}}},
      {"exempt addresses and prefixes are never penalised",
       {{event::failed, 0, "10.1.2.3"}, {event::failed, 0, "10.1.2.3"},
        {event::failed, 0, "10.1.2.3"}, {event::refused_for, 0, "10.1.2.3"},
        {event::failed, 0, "2001:db8::5"}, {event::failed, 0, "2001:db8::5"},
        {event::failed, 0, "2001:db8::5"}, {event::refused_for, 0, "2001:db8::5"},
        {event::failed, 0, "192.0.2.10"}, {event::failed, 0, "192.0.2.10"},
        {event::failed, 0, "192.0.2.10"}, {event::refused_for, 0, "192.0.2.10"},
        {event::failed, 0, "192.0.2.11"}, {event::failed, 0, "192.0.2.11"},
        {event::failed, 0, "192.0.2.11", 0, 15}},
       65536,
       "10.0.0.0/8, 2001:db8::/32 192.0.2.10"},
      // With room for two, a third source makes the oldest go: its failures start over.
      {"the table holds its bound, the oldest going first",
       {{event::failed, 0, "192.0.2.1"}, {event::failed, 0, "192.0.2.1"},
        {event::failed, 1, "192.0.2.2"}, {event::failed, 1, "192.0.2.2"},
        {event::failed, 2, "192.0.2.3"},
        {event::failed, 2, "192.0.2.1"}, {event::refused_for, 2, "192.0.2.1"},
        {event::failed, 2, "192.0.2.3"}, {event::failed, 2, "192.0.2.3", 0, 15}},
       2},
  };
  for (const penalty_case& c : cases) {
    SCOPED_TRACE(c.name);
    server::server_config config;
    config.penalty_sources = c.sources;
    const auto exempt = server::parse_prefix_list(c.exempt);
    ASSERT_TRUE(exempt);
    source_penalties penalties(config, *exempt);
    const clock_point start = source_penalties::clock::now();
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      SCOPED_TRACE(testing::Message() << "step " << i << " at " << s.at << " from " << s.from);
      const clock_point now =
          start + std::chrono::duration_cast<source_penalties::clock::duration>(
                      std::chrono::duration<double>(s.at));
      std::optional<std::chrono::seconds> got;
      switch (s.what) {
        case event::failed: got = penalties.failed_login(key(s.from), now); break;
        case event::held:
          got = penalties.left_without_login(
              key(s.from),
              std::chrono::duration_cast<source_penalties::clock::duration>(
                  std::chrono::duration<double>(s.held_or_left)),
              now);
          break;
        case event::login: penalties.logged_in(key(s.from)); break;
        case event::refused_for: got = penalties.refused(key(s.from), now); break;
      }
      EXPECT_EQ(got.has_value(), s.expected.has_value());
      if (got && s.expected) {
        EXPECT_EQ(got->count(), *s.expected);
      }
    }
    EXPECT_LE(penalties.remembered(), c.sources);
  }
}

TEST(SourcePenalties, TheExemptionListTakesAddressesAndPrefixesOfBothFamilies) {
  struct row {
    std::string text;
    std::optional<std::string> bad;  // the entry refused, or nullopt
    std::vector<std::pair<const char*, bool>> held;
  };
  const row rows[] = {
      {"", std::nullopt, {{"192.0.2.7", false}}},
      {" , ,", std::nullopt, {{"192.0.2.7", false}}},
      {"192.0.2.7", std::nullopt, {{"192.0.2.7", true}, {"192.0.2.8", false}}},
      {"192.0.2.0/25,2001:db8::/33",
       std::nullopt,
       {{"192.0.2.127", true}, {"192.0.2.128", false}, {"2001:db8:7fff::1", true},
        {"2001:db8:8000::1", false}, {"::ffff:192.0.2.1", true}}},
      {"0.0.0.0/0", std::nullopt, {{"203.0.113.1", true}, {"2001:db8::1", false}}},
      {"::/0", std::nullopt, {{"2001:db8::1", true}, {"203.0.113.1", true}}},
      {"192.0.2.0/33", "192.0.2.0/33", {}},
      {"2001:db8::/129", "2001:db8::/129", {}},
      {"10.0.0.0/8 localhost", "localhost", {}},
      {"10.0.0.0/", "10.0.0.0/", {}},
      {"10.0.0.0/8x", "10.0.0.0/8x", {}},
      {"10.0.0.0/-1", "10.0.0.0/-1", {}},
      {"10.1", "10.1", {}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.text);
    const auto parsed = server::parse_prefix_list(r.text);
    ASSERT_EQ(static_cast<bool>(parsed), !r.bad.has_value());
    if (!parsed) {
      EXPECT_EQ(parsed.failure().entry, *r.bad);
      continue;
    }
    for (const auto& [address, held] : r.held) {
      bool any = false;
      for (const server::address_prefix& p : *parsed) any = any || p.holds(key(address));
      EXPECT_EQ(any, held) << address;
    }
  }
}

TEST(SourcePenalties, TheTraceNamesAnIPv4AddressWholeAndAnIPv6OneByItsSlash64) {
  EXPECT_EQ(server::source_text(server::source_of(key("192.0.2.7"))), "192.0.2.7");
  EXPECT_EQ(server::source_text(server::source_of(key("::ffff:192.0.2.7"))), "192.0.2.7");
  EXPECT_EQ(server::source_text(server::source_of(key("2001:db8:1:2:3:4:5:6"))),
            "2001:db8:1:2::/64");
}

// --- Against the real server ---

std::string config_with(std::string_view extra) {
  return "PORT_NO=15001\nPASSWORD_FILE=passwd\nMAX_CLIENTS=8\n" + std::string(extra);
}

// A connection from another loopback address of the namespace (127.0.0.0/8 is all on lo).
unique_fd connect_from(const char* source) {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_in from = base::ipv4_address(*base::parse_ipv4(source), 0);
  const sockaddr_in to = base::ipv4_loopback(15001);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      !base::connect_ipv4(fd.get(), to))
    return {};
  return fd;
}

// Sends the user name, plainly or with the offer, and takes everything until the close.
std::string turned_away_answer(const char* source, bool offer) {
  const unique_fd fd = connect_from(source);
  if (!fd) return "no connection";
  if (!send_bytes(fd.get(), offer ? offering_user_request("alice") : user_request("alice")))
    return "not sent";
  return recv_until_close(fd.get());
}

std::string busy_answer(std::string_view text) {
  return std::string(ext_token) + protocol::build_refusal({protocol::reason_code::busy, std::string(text)});
}

// A client that has its "<SUC>" for 'u', not logged in yet.
unique_fd waiting_for_password(const char* source) {
  unique_fd fd = connect_from(source);
  EXPECT_TRUE(fd && send_bytes(fd.get(), user_request("alice")));
  EXPECT_EQ(recv_exact(fd.get(), 6), suc_reply);
  return fd;
}

TEST(SourcePenalties, AnAddressThatFailsIsRefusedAtAcceptUntilALoginFromItClearsIt) {
  running_server server("alice pw u\n", 15001, config_with("FAILED_LOGIN_DELAY=0\n"));
  const unique_fd waiting = waiting_for_password("127.0.0.2");
  {
    const unique_fd guesser = connect_from("127.0.0.2");
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(send_bytes(guesser.get(), user_request("alice")));
      ASSERT_EQ(recv_exact(guesser.get(), 6), suc_reply);
      ASSERT_TRUE(send_bytes(guesser.get(), password_request("guess")));
      ASSERT_EQ(recv_exact(guesser.get(), 6), err_reply);
    }
    EXPECT_TRUE(peer_closed(guesser.get()));
  }
  // The plain client hears nothing new: the close, as for any client turned away.
  EXPECT_EQ(turned_away_answer("127.0.0.2", false), "");
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nPenalised 127.0.0.2 for 15 seconds: failed logins\n"))
      << server.trace();
  EXPECT_TRUE(wait_for_text(server.trace_path(), "\nRefused 127.0.0.2: penalised for 15 more seconds\n"))
      << server.trace();
  // One of ours is told why.
  const std::string told = turned_away_answer("127.0.0.2", true);
  EXPECT_TRUE(told.starts_with(
      busy_answer("server busy: too many failed logins from this address; try again in 1").substr(0, 6)))
      << told;
  EXPECT_TRUE(told.find("server busy: too many failed logins from this address; try again in ") !=
              std::string::npos)
      << told;
  // Another address is served meanwhile.
  const unique_fd other = connect_from("127.0.0.3");
  EXPECT_TRUE(other && log_in(other.get(), "alice", "pw"));
  // The session let in before the penalty logs in: the address is clear again.
  ASSERT_TRUE(send_bytes(waiting.get(), password_request("pw")));
  ASSERT_EQ(recv_exact(waiting.get(), 6), suc_reply);
  const unique_fd again = connect_from("127.0.0.2");
  EXPECT_TRUE(again && log_in(again.get(), "alice", "pw")) << server.trace();
}

// A penalty runs out by itself: tried again and again, the address is let in once it has.
TEST(SourcePenalties, APenaltyRunsOutAndTheAddressIsLetInAgain) {
  running_server server("alice pw u\n", 15001,
                        config_with("FAILED_LOGIN_DELAY=0\nPENALTY_FAILED_LOGIN=1\nPENALTY_MIN=1\n"));
  {
    const unique_fd guesser = connect_from("127.0.0.2");
    ASSERT_TRUE(send_bytes(guesser.get(), user_request("alice")));
    ASSERT_EQ(recv_exact(guesser.get(), 6), suc_reply);
    ASSERT_TRUE(send_bytes(guesser.get(), password_request("guess")));
    ASSERT_EQ(recv_exact(guesser.get(), 6), err_reply);
  }
  EXPECT_EQ(turned_away_answer("127.0.0.2", false), "");
  ASSERT_TRUE(wait_for_text(server.trace_path(), "\nRefused 127.0.0.2: penalised for 1 more seconds\n"))
      << server.trace();
  bool let_in = false;
  for (int attempt = 0; attempt < 100 && !let_in; ++attempt) {
    const unique_fd c = connect_from("127.0.0.2");
    let_in = c && log_in(c.get(), "alice", "pw");
    if (!let_in) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(let_in) << server.trace();
}

// Turned away for load: one of ours hears why once its 'u' has come; a plain one, and
// one that sends something else, only the close.
TEST(TurnedAway, OneOfOursHearsThatTheServerIsBusyAPlainOneOnlyTheClose) {
  running_server server("alice pw u\n", 15001, config_with("MAX_UNAUTHENTICATED=1\n"));
  const unique_fd waiting = waiting_for_password("127.0.0.1");
  const std::string busy = busy_answer("server busy: too many clients logging in; try again later");
  struct row {
    const char* name;
    std::string request;
    std::string heard;
  };
  const row rows[] = {
      {"offered", offering_user_request("alice"), busy},
      {"plain", user_request("alice"), ""},
      {"a list request", std::string(list_request), ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    const unique_fd fd = server.connect();
    ASSERT_TRUE(send_bytes(fd.get(), r.request));
    EXPECT_EQ(recv_until_close(fd.get()), r.heard);
  }
  // A password sent before the refusal was seen is read and dropped: the refusal still
  // arrives whole, and the connection ends without a reset.
  const unique_fd late = server.connect();
  ASSERT_TRUE(send_bytes(late.get(), offering_user_request("alice") + password_request("pw")));
  EXPECT_EQ(recv_until_close(late.get()), busy);
  EXPECT_EQ(turned_away_answer("127.0.0.4", true), busy);
}

}  // namespace

}  // namespace fsrv::test
