// The server behind a real HAProxy in TCP mode that sends the PROXY protocol header
// (send-proxy-v2), all on loopback: the clients' own addresses (127.0.0.2, 127.0.0.3) keep
// them apart under MAX_PER_ADDRESS=1; HAProxy's health checks, the plain one and the one
// that asks the server, reach it with the header HAProxy sends for its own connections;
// and over TLS the real client logs in through it.
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/certs.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view passwd = "alice secret s\nbob hunter2 u\n";
constexpr std::uint16_t server_port = 15001;
constexpr std::uint16_t balancer_port = 15002;

std::optional<std::string> haproxy_binary() {
  for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy"})
    if (::access(path, X_OK) == 0) return path;
  return std::nullopt;
}

// The configuration docs/deploy.md shows, on loopback: the files backend checked by
// asking for a listing before login (answered "<ERR>"), unless over TLS, and a second
// server line that only connects, as HAProxy's plain check does.
std::string haproxy_config(bool asks) {
  return "defaults\n"
         "  mode tcp\n"
         "  timeout connect 5s\n"
         "  timeout client 60s\n"
         "  timeout server 60s\n"
         "frontend files_in\n"
         "  bind 127.0.0.1:" + std::to_string(balancer_port) + "\n"
         "  default_backend files\n"
         "backend files\n" +
         std::string(asks ? "  option tcp-check\n"
                            "  tcp-check send-binary 6c3c454f433e00\n"
                            "  tcp-check expect binary 3c4552523e00\n"
                          : "") +
         "  server host1 127.0.0.1:" + std::to_string(server_port) +
         " send-proxy-v2 check inter 100ms rise 1 fall 3\n"
         "backend probe\n"
         "  server host1 127.0.0.1:" + std::to_string(server_port) +
         " send-proxy-v2 check inter 100ms\n";
}

TEST(HAProxy, OneSessionPerClientAddressBehindTheBalancerAndItsChecksAnswered) {
  const std::optional<std::string> haproxy = haproxy_binary();
  if (!haproxy) GTEST_SKIP() << "no haproxy here (scripts/install-deps balancer installs it)";
  running_server server(passwd, server_port,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\nMAX_CLIENTS=8\nMAX_PER_ADDRESS=1\n"
                        "PROXY_FROM=127.0.0.1\n");
  ASSERT_TRUE(server.ready());
  const temp_dir dir;
  write_text(dir / "haproxy.cfg", haproxy_config(true));
  child_process balancer({*haproxy, "-db", "-f", dir / "haproxy.cfg"}, dir.path().string(),
                         dir / "haproxy.out", dir / "haproxy.err");
  // Both checks have reached the server: the one that asks as the balancer's own session,
  // the plain one as one line.
  ASSERT_TRUE(wait_for_text(server.trace_path(),
                            "The Client 127.0.0.1 is connected through 127.0.0.1...\n", 10000ms))
      << server.trace() << read_text(dir / "haproxy.err");
  ASSERT_TRUE(wait_for_text(server.trace_path(), "\nHealth check from 127.0.0.1\n", 10000ms))
      << server.trace() << read_text(dir / "haproxy.err");
  EXPECT_EQ(server.trace().find("Refused 127.0.0.1"), std::string::npos) << server.trace();

  // Connected once HAProxy listens.
  const unique_fd first = connect_from("127.0.0.2", balancer_port);
  ASSERT_TRUE(first && log_in(first.get(), "alice", "secret"))
      << server.trace() << read_text(dir / "haproxy.err");
  const unique_fd second = connect_from("127.0.0.3", balancer_port);
  ASSERT_TRUE(second && log_in(second.get(), "bob", "hunter2")) << server.trace();
  for (const std::string address : {"127.0.0.2", "127.0.0.3"})
    EXPECT_NE(server.trace().find("The Client " + address + " is connected through 127.0.0.1...\n"),
              std::string::npos)
        << server.trace();
  // A second session of one client's address is refused, as without the balancer.
  const unique_fd again = connect_from("127.0.0.2", balancer_port);
  ASSERT_TRUE(again);
  EXPECT_TRUE(send_bytes(again.get(), user_request("alice")));
  EXPECT_TRUE(peer_closed(again.get()));
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nRefused 127.0.0.2: 1 sessions from that address already\n"))
      << server.trace();
  for (const int c : {first.get(), second.get()}) {
    ASSERT_TRUE(send_bytes(c, list_request));
    EXPECT_TRUE(recv_until(c, marker_bytes).starts_with(suc_reply));
  }
}

// Over TLS the header comes before the handshake: the real client, through the balancer,
// logs in over TLS, and the server names it as the header does.
TEST(HAProxy, TheRealClientLogsInOverTlsThroughTheBalancer) {
  const std::optional<std::string> haproxy = haproxy_binary();
  if (!haproxy) GTEST_SKIP() << "no haproxy here (scripts/install-deps balancer installs it)";
  const temp_dir dir;
  const test_pki pki(dir);
  ASSERT_TRUE(pki.ok() && pki.issue_for_names("named", "DNS:localhost"));
  running_server server(passwd, server_port,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\nMAX_CLIENTS=8\nPROXY_FROM=127.0.0.1\n" +
                            pki.settings("named"));
  ASSERT_TRUE(server.ready());
  write_text(dir / "haproxy.cfg", haproxy_config(false));
  child_process balancer({*haproxy, "-db", "-f", dir / "haproxy.cfg"}, dir.path().string(),
                         dir / "haproxy.out", dir / "haproxy.err");
  // HAProxy listens once it checks.
  ASSERT_TRUE(wait_for_text(server.trace_path(), "\nHealth check from 127.0.0.1\n", 10000ms))
      << server.trace() << read_text(dir / "haproxy.err");
  child_process client({client_binary(), "--port", std::to_string(balancer_port), "--cacert",
                        pki.ca(), "localhost"},
                       dir.path().string(), dir / "client.out", dir / "client.err");
  client.write_stdin("alice\nsecret\n4\n");
  client.close_stdin();
  EXPECT_EQ(client.wait_exit(10000ms), 0) << read_text(dir / "client.out") << read_text(dir / "client.err");
  EXPECT_NE(read_text(dir / "client.out").find("Exiting...closing the socket"), std::string::npos)
      << read_text(dir / "client.out");
  EXPECT_TRUE(wait_for_text(server.trace_path(), "TLS TLSv1.3 with 127.0.0.1")) << server.trace();
  EXPECT_NE(server.trace().find("The Client 127.0.0.1 is connected through 127.0.0.1...\n"),
            std::string::npos)
      << server.trace();
}

}  // namespace
}  // namespace fsrv::test
