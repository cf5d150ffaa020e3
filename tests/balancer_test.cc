// The server behind a TCP balancer that sends the PROXY protocol header (version 2):
// the test stands in for the balancer on 127.0.0.1, which PROXY_FROM holds, and sends
// the header of each client it passes on. Clients are counted, limited and traced by
// the header's address; a header from anyone else, or none from the balancer, is refused;
// a balancer's health check costs one trace line and nothing else.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "protocol/proxy_header.h"
#include "support/harness.h"
#include "support/http_peer.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view passwd = "alice secret s\nbob hunter2 u\n";

std::string config_with(std::string_view extra) {
  return "PORT_NO=15001\nPASSWORD_FILE=passwd\nPROXY_FROM=192.0.2.5, 127.0.0.0/31\n" + std::string(extra);
}

std::string signature() {
  return std::string(protocol::proxy_signature.begin(), protocol::proxy_signature.end());
}

std::string fixed_part(char version_command, char family, std::size_t length) {
  return signature() + version_command + family + static_cast<char>(length >> 8) +
         static_cast<char>(length & 0xFF);
}

// The header a balancer sends for a client at ip:port (IPv4 or IPv6), with extra after
// the addresses (TLVs).
std::string proxy_header(const std::string& ip, std::uint16_t port, std::string_view extra = {}) {
  const base::socket_address client = *base::parse_ip(ip.c_str(), port);
  std::string addresses;
  char family = 0x11;
  if (client.family() == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(client.storage);
    addresses.append(reinterpret_cast<const char*>(&v4.sin_addr), 4);
    addresses += std::string("\x7f\x00\x00\x01", 4);
  } else {
    family = 0x21;
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(client.storage);
    addresses.append(reinterpret_cast<const char*>(&v6.sin6_addr), 16);
    addresses += std::string(15, '\0') + '\1';
  }
  addresses += static_cast<char>(port >> 8);
  addresses += static_cast<char>(port & 0xFF);
  addresses += "\x3a\x99";
  addresses += extra;
  return fixed_part(0x21, family, addresses.size()) + addresses;
}

// A LOCAL header: the balancer's own connection.
std::string local_header() { return fixed_part(0x20, 0x00, 0); }

// A client passed on by the balancer: its header, then its login, in one send as a
// balancer passes on what came at once, or the header a byte at a time.
unique_fd balanced_login(const running_server& server, const std::string& ip,
                         std::string_view user, std::string_view password,
                         bool byte_by_byte = false) {
  unique_fd fd = server.connect();
  const std::string header = proxy_header(ip, 40000);
  if (byte_by_byte) {
    for (const char c : header)
      if (!send_bytes(fd.get(), std::string_view(&c, 1))) return {};
  } else if (!send_bytes(fd.get(), header)) {
    return {};
  }
  if (!fd || !log_in(fd.get(), user, password)) return {};
  return fd;
}

bool lists(int fd) {
  return send_bytes(fd, list_request) && recv_until(fd, marker_bytes).starts_with(suc_reply);
}

// Served one at a time, and at once.
class Balanced : public ::testing::TestWithParam<unsigned> {
 protected:
  std::string config(std::string_view extra = {}) const {
    return config_with("MAX_CLIENTS=" + std::to_string(GetParam()) + "\n" + std::string(extra));
  }
};

INSTANTIATE_TEST_SUITE_P(Clients, Balanced, ::testing::Values(1U, 8U),
                         [](const auto& info) { return info.param == 1 ? "OneAtATime" : "AtOnce"; });

TEST_P(Balanced, TheHeaderNamesTheClientInTheTraceAndItsOwnBytesFollow) {
  running_server server(passwd, 15001, config());
  for (const auto& [ip, byte_by_byte] :
       {std::pair{std::string("203.0.113.9"), false}, std::pair{std::string("2001:db8::7"), true}}) {
    SCOPED_TRACE(ip);
    const unique_fd c = balanced_login(server, ip, "alice", "secret", byte_by_byte);
    ASSERT_TRUE(c) << server.trace();
    EXPECT_TRUE(lists(c.get()));
    EXPECT_NE(server.trace().find("The Client " + ip + " is connected through 127.0.0.1...\n"),
              std::string::npos)
        << server.trace();
  }
  // TLVs after the addresses are skipped by their lengths.
  unique_fd with_tlvs = server.connect();
  ASSERT_TRUE(send_bytes(with_tlvs.get(),
                         proxy_header("198.51.100.4", 5000, std::string("\x01\x00\x02h2", 5))));
  ASSERT_TRUE(log_in(with_tlvs.get(), "bob", "hunter2")) << server.trace();
  EXPECT_NE(server.trace().find("The Client 198.51.100.4 is connected through 127.0.0.1"),
            std::string::npos);
}

TEST(Balancer, OneSessionPerAddressKeepsTheClientsBehindTheBalancerApart) {
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=8\nMAX_PER_ADDRESS=1\n"));
  const unique_fd a = balanced_login(server, "203.0.113.9", "alice", "secret");
  const unique_fd b = balanced_login(server, "203.0.113.10", "bob", "hunter2");
  ASSERT_TRUE(a && b) << server.trace();
  // A second from the same client is refused as a direct one would be.
  unique_fd again = server.connect();
  ASSERT_TRUE(send_bytes(again.get(), proxy_header("203.0.113.9", 40001)));
  EXPECT_TRUE(peer_closed(again.get()));
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nRefused 203.0.113.9: 1 sessions from that address already\n"))
      << server.trace();
  for (const unique_fd* c : {&a, &b}) EXPECT_TRUE(lists(c->get()));
}

// Headers that come together are each started in a session of their own that keeps no
// descriptor of the others': each client that quits sees its connection close at once,
// while the others are still served.
TEST(Balancer, ClientsWhoseHeadersComeTogetherEachCloseAlone) {
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=16\nMAX_UNAUTHENTICATED=16\n"));
  constexpr int clients = 12;
  std::vector<unique_fd> fds;
  for (int i = 0; i < clients; ++i) fds.push_back(server.connect());
  for (int i = 0; i < clients; ++i)
    ASSERT_TRUE(send_bytes(fds[i].get(), proxy_header("203.0.113." + std::to_string(i + 1), 40000) +
                                             user_request("alice")));
  for (const unique_fd& fd : fds) ASSERT_EQ(recv_exact(fd.get(), 6), suc_reply) << server.trace();
  for (unique_fd& fd : fds) {
    ASSERT_TRUE(send_bytes(fd.get(), quit_request));
    EXPECT_TRUE(peer_closed(fd.get(), 2000ms)) << server.trace();
    fd.reset();
  }
}

TEST(Balancer, PenaltiesFallOnTheClientNotOnTheBalancer) {
  running_server server(passwd, 15001,
                        config_with("MAX_CLIENTS=8\nFAILED_LOGIN_DELAY=0\nPENALTY_FAILED_LOGIN=15\nPENALTY_MIN=15\n"));
  unique_fd guesser = server.connect();
  ASSERT_TRUE(send_bytes(guesser.get(), proxy_header("203.0.113.66", 40000)));
  EXPECT_FALSE(log_in(guesser.get(), "alice", "wrong"));
  guesser.reset();
  ASSERT_TRUE(wait_for_text(server.trace_path(), "\nPenalised 203.0.113.66 for 15 seconds"))
      << server.trace();
  unique_fd again = server.connect();
  ASSERT_TRUE(send_bytes(again.get(), proxy_header("203.0.113.66", 40001)));
  EXPECT_TRUE(wait_for_text(server.trace_path(), "\nRefused 203.0.113.66: penalised for"));
  // Everyone else behind the same balancer is served.
  const unique_fd other = balanced_login(server, "203.0.113.7", "bob", "hunter2");
  EXPECT_TRUE(other) << server.trace();
}

// The HTTP front end takes the header as the file service does: each client behind the
// balancer is its own address for the trace and MAX_PER_ADDRESS, and the balancer's
// checks of the HTTP port cost one trace line and no place.
TEST(Balancer, HttpClientsAreTheirOwnAddressesBehindTheBalancer) {
  constexpr std::uint16_t http_port = 15080;
  running_server server(passwd, 15001,
                        config_with("MAX_CLIENTS=8\nMAX_PER_ADDRESS=1\nFAILED_LOGIN_DELAY=0\nHTTP_PORT=" +
                                    std::to_string(http_port) + "\nHTTP_PLAIN=1\n"));
  ASSERT_TRUE(server.ready());
  write_text(server.served("f.txt"), "f");
  const std::string request =
      "GET /f.txt HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "secret") + "\r\n";
  std::vector<unique_fd> clients;
  for (const char* ip : {"203.0.113.9", "203.0.113.10"}) {
    SCOPED_TRACE(ip);
    unique_fd fd = connect_loopback(http_port);
    const std::optional<http_answer> a = ask(fd.get(), proxy_header(ip, 40000) + request);
    ASSERT_TRUE(a) << server.trace();
    EXPECT_EQ(a->status, 200u);
    EXPECT_TRUE(a->keep_alive);
    EXPECT_TRUE(wait_for_text(server.trace_path(), "HTTP " + std::string(ip) + " alice GET /f.txt 200 1"))
        << server.trace();
    clients.push_back(std::move(fd));
  }
  unique_fd again = connect_loopback(http_port);
  ASSERT_TRUE(send_bytes(again.get(), proxy_header("203.0.113.9", 40001) + request));
  EXPECT_TRUE(peer_closed(again.get()));
  // The listener is back at its accept once it says it waits.
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nRefused 203.0.113.9: 1 sessions from that address already\n"
                            "Waiting for a new conection....\n"))
      << server.trace();
  const std::string before_check = server.trace();
  unique_fd check = connect_loopback(http_port);
  ASSERT_TRUE(check);
  check.reset();
  ASSERT_TRUE(wait_for_text(server.trace_path(), "\nHealth check from 127.0.0.1\n")) << server.trace();
  EXPECT_EQ(server.trace(), before_check + "\nHealth check from 127.0.0.1\n");
  for (const unique_fd& fd : clients) {
    const std::optional<http_answer> a = ask(fd.get(), request);
    ASSERT_TRUE(a) << server.trace();
    EXPECT_EQ(a->body, "f");
  }
}

TEST_P(Balanced, WhatIsNoValidHeaderFromTheBalancerIsRefusedAndTraced) {
  running_server server(passwd, 15001, config("LOGIN_TIMEOUT=1\n"));
  const struct {
    const char* what;
    std::string bytes;
    std::string_view reason;
  } cases[] = {
      {"a request without a header", user_request("alice"), "no PROXY header"},
      {"version 1", fixed_part(0x11, 0x11, 12) + std::string(12, '\0'),
       "a PROXY header of another version than 2"},
      {"UDP", fixed_part(0x21, 0x12, 12) + std::string(12, '\0'),
       "a PROXY header for other than TCP over IPv4 or IPv6"},
      {"too long", fixed_part(0x21, 0x11, 5000), "a PROXY header too long"},
      {"a TLV past the end", fixed_part(0x21, 0x11, 14) + std::string(12, '\0') + std::string("\x01\x00", 2),
       "a PROXY header with a TLV past its end"},
      {"cut short", signature() + "\x21\x11", "a PROXY header cut short"},
      // Sent, and then nothing more until the login limit.
      {"slow", signature(), "no PROXY header in time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    unique_fd fd = server.connect();
    ASSERT_TRUE(send_bytes(fd.get(), c.bytes));
    if (c.reason == "a PROXY header cut short") ::shutdown(fd.get(), SHUT_WR);
    EXPECT_TRUE(peer_closed(fd.get()));
    EXPECT_TRUE(wait_for_text(server.trace_path(),
                              "\nRefused 127.0.0.1: " + std::string(c.reason) + "\n"))
        << server.trace();
  }
  EXPECT_EQ(server.trace().find("The Client"), std::string::npos) << server.trace();
  EXPECT_EQ(server.trace().find("Message recieved"), std::string::npos) << server.trace();
}

TEST_P(Balanced, AHeaderFromAnAddressNotInTheListIsRefused) {
  running_server server(passwd, 15001, config());
  unique_fd fd = connect_from("127.0.0.2", server.port());
  ASSERT_TRUE(send_bytes(fd.get(), proxy_header("203.0.113.9", 40000) + user_request("alice")));
  EXPECT_TRUE(peer_closed(fd.get()));
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nRefused 127.0.0.2: a PROXY header from an address not in PROXY_FROM\n"))
      << server.trace();
  EXPECT_EQ(server.trace().find("Message recieved"), std::string::npos) << server.trace();
  // A client of its own from there is served as ever.
  const unique_fd direct = connect_from("127.0.0.2", server.port());
  ASSERT_TRUE(direct && log_in(direct.get(), "bob", "hunter2"));
  EXPECT_NE(server.trace().find("The Client 127.0.0.2 is connected...\n"), std::string::npos);
}

TEST_P(Balanced, AHealthCheckCostsOneTraceLineAndNoLimit) {
  // One session per address, and a brake and penalties that the least would set off.
  running_server server(passwd, 15001,
                        config("MAX_PER_ADDRESS=1\nPENALTY_NO_LOGIN=86400\nPENALTY_MIN=1\n"));
  const std::string started = server.trace();
  constexpr std::size_t checks = 6;
  for (std::size_t i = 0; i < checks; ++i) {
    unique_fd check = server.connect();
    ASSERT_TRUE(check);
    // Connect and go, with a reset as HAProxy closes its checks, or a close; or a LOCAL
    // header first, as its checks send with send-proxy-v2.
    if (i % 3 == 2) {
      ASSERT_TRUE(send_bytes(check.get(), local_header()));
    }
    if (i % 3 == 1) close_with_reset(check);
    check.reset();
    ASSERT_TRUE(wait_for_count(server.trace_path(), "\nHealth check from 127.0.0.1\n", i + 1))
        << server.trace();
  }
  const std::string after_checks = server.trace();
  std::string expected = started;
  for (std::size_t i = 0; i < checks; ++i) expected += "\nHealth check from 127.0.0.1\n";
  EXPECT_EQ(after_checks, expected);
  // A LOCAL header that goes on to ask is the balancer's own session, counted as its own.
  unique_fd own = server.connect();
  ASSERT_TRUE(send_bytes(own.get(), local_header()));
  ASSERT_TRUE(send_bytes(own.get(), list_request));
  EXPECT_EQ(recv_exact(own.get(), 6), err_reply);
  EXPECT_NE(server.trace().find("The Client 127.0.0.1 is connected through 127.0.0.1...\n"),
            std::string::npos);
  own.reset();
  // Nothing is owed, no place is held: a client comes in at once.
  const unique_fd c = balanced_login(server, "203.0.113.9", "alice", "secret");
  ASSERT_TRUE(c) << server.trace();
  EXPECT_EQ(server.trace().find("Penalised"), std::string::npos) << server.trace();
}

}  // namespace
}  // namespace fsrv::test
