// The file service over TLS, seen from a client of the test's own built on the protocol
// library: the protocol inside is unchanged, peers that do not speak TLS are turned away
// with one trace line, bad settings stop the server, the key is never served, and what
// crosses the wire shows neither the password nor a file's content.
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/tls.h"
#include "protocol/connection.h"
#include "protocol/requests.h"
#include "protocol/stream.h"
#include "support/certs.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

// The s at the end is the right that an upload asks for; without it the 'w' request in
// expect_whole_session would be refused.
constexpr std::string_view passwd = "alice Tr0ub4dor-secret s\n";
constexpr std::string_view password = "Tr0ub4dor-secret";

// The extra lines are appended last and without a separator, so the caller ends them with a
// newline of its own.
std::string tls_config(const test_pki& pki, const std::string& name, std::string_view extra = {}) {
  return "PORT_NO=15001\nPASSWORD_FILE=passwd\n" + pki.settings(name) + std::string(extra);
}

// The content of a stream that follows an accepted request, or nullopt when it broke off.
std::optional<std::string> stream_after(protocol::connection& conn, std::string_view request) {
  // After a refusal no stream is read. An empty result equals no string, so a caller that compares
  // it with the expected content fails on a refusal just as on a stream cut short.
  if (!accepted(conn, request)) return std::nullopt;
  std::string got;
  const protocol::stream_result r = protocol::receive_stream(conn, [&](const char* p, std::size_t n) {
    got.append(p, n);
    return true;
  });
  if (!r.complete()) return std::nullopt;
  return got;
}

// One whole session: login, upload, download of what was uploaded, list, quit.
void expect_whole_session(protocol::connection& conn, const std::string& content) {
  // A failed ASSERT in a helper leaves only the helper; the calling test goes on with its next
  // statement.
  ASSERT_TRUE(accepted(conn, user_request("alice")));
  ASSERT_TRUE(accepted(conn, password_request(password)));
  ASSERT_TRUE(accepted(conn, file_request('w', "up.bin")));
  // No reply follows the end marker, so the download after it is what proves that the upload was
  // stored.
  ASSERT_TRUE(conn.send_all(content) && conn.send_all(marker_bytes));
  EXPECT_EQ(stream_after(conn, file_request('r', "up.bin")), content);
  const std::optional<std::string> listing = stream_after(conn, list_request);
  ASSERT_TRUE(listing);
  EXPECT_NE(listing->find("up.bin\n"), std::string::npos);
  ASSERT_TRUE(conn.send_all(quit_request));
  char rest[16];
  // 0 is the end of the stream: the server has closed after the quit request, and no stray byte
  // was left behind the listing.
  EXPECT_EQ(conn.receive(rest, sizeof rest), 0);
}

// GoogleTest builds a new fixture for each test, so the tests share no keys or certificates, and
// one may change its key's permissions without touching another's.
class TlsServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checks stand in SetUp because a fatal failure here keeps the test body from running with
    // certificates that were never made.
    ASSERT_TRUE(pki.ok()) << read_text(keys / "openssl.err");
    ASSERT_TRUE(pki.issue("server", "127.0.0.1"));
  }
  // Must be declared before pki, which is built from it and is destroyed first.
  temp_dir keys;
  test_pki pki{keys};
};

TEST_F(TlsServer, ServesTheWholeProtocolInsideTls) {
  running_server server(passwd, 15001, tls_config(pki, "server"));
  std::string reason;
  std::optional<protocol::connection> conn = tls_connect(pki.ca(), reason);
  ASSERT_TRUE(conn) << reason << "\n" << server.trace();
  // 3 << 20 is 3,145,728 bytes. A TLS record carries at most 16,384 bytes of content, so the file
  // needs at least 192 records each way and cannot pass on a single read or write.
  expect_whole_session(*conn, plain_content(3 << 20, 1));
  EXPECT_NE(server.trace().find(".....TLS on every connection.....\n"), std::string::npos);
}

TEST_F(TlsServer, TurnsAwayPeersThatDoNotSpeakTlsAndGoesOn) {
  // The one-second timeout is for the silent peer, which sends nothing that could make the
  // handshake fail.
  running_server server(passwd, 15001, tls_config(pki, "server", "LOGIN_TIMEOUT=1\n"));
  ASSERT_TRUE(pki.issue_self_signed("stranger", "127.0.0.1"));
  struct peer_case {
    const char* name;
    std::string bytes;  // what a plain peer sends, then it waits for the server to close
  };
  const peer_case plain_peers[] = {
      {"a plain client", user_request("alice")},
      {"garbage", std::string(300, '\x16') + "junk"},
      {"silence", ""},
  };
  for (const peer_case& c : plain_peers) {
    SCOPED_TRACE(c.name);
    // The trace grows through all the cases, so the search below starts from its present length; a
    // line about an earlier peer lies before that point.
    const std::size_t before = server.trace().size();
    // The peer keeps its end open until the loop body ends, so the close awaited below has to come
    // from the server.
    const unique_fd fd = server.connect();
    ASSERT_TRUE(send_bytes(fd.get(), c.bytes));
    EXPECT_TRUE(peer_closed(fd.get()));
    EXPECT_TRUE(wait_for_text(server.trace_path(), "TLS handshake with 127.0.0.1 failed: "));
    EXPECT_NE(server.trace().find("TLS handshake with 127.0.0.1 failed: ", before),
              std::string::npos);
  }
  // A client that trusts another authority gives up in the handshake.
  std::string reason;
  // The stranger's self-signed certificate is passed as the trusted authority, and it did not sign
  // the one this server shows.
  EXPECT_FALSE(tls_connect(pki.cert("stranger"), reason));
  EXPECT_NE(reason.find("certificate not trusted"), std::string::npos) << reason;
  // And the server still serves a client that does speak TLS.
  std::optional<protocol::connection> conn = tls_connect(pki.ca(), reason);
  ASSERT_TRUE(conn) << reason;
  expect_whole_session(*conn, "after the strangers\n");
}

TEST_F(TlsServer, AClientChecksTheAuthorityTheAddressAndTheDates) {
  // Each certificate is wrong in one respect: this one has the right authority and dates but
  // another address, the next one only dates that have run out, the last one no known authority.
  ASSERT_TRUE(pki.issue("elsewhere", "127.0.0.2"));
  ASSERT_TRUE(pki.issue("expired", "127.0.0.1", 0));
  ASSERT_TRUE(pki.issue_self_signed("stranger", "127.0.0.1"));
  std::this_thread::sleep_for(1100ms);  // the expired certificate's second has passed
  struct refusal {
    const char* certificate;
    std::string expected;
  };
  // The stranger's text is also the beginning of the expired one's, so it pins down that trust
  // failed but not why.
  const refusal cases[] = {
      {"elsewhere", "name mismatch: the certificate does not name 127.0.0.1"},
      {"expired", "certificate not trusted: it has expired"},
      {"stranger", "certificate not trusted"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.certificate);
    // The server lives for one pass of the loop, since the next one needs port 15001 again.
    running_server server(passwd, 15001, tls_config(pki, c.certificate));
    std::string reason;
    EXPECT_FALSE(tls_connect(pki.ca(), reason));
    EXPECT_NE(reason.find(c.expected), std::string::npos) << reason;
  }
}

TEST_F(TlsServer, BadSettingsStopTheServerNamingTheFileAndTheReason) {
  // A sound pair from the same authority: its key can be read, which leaves the mismatch with the
  // certificate as the one thing wrong.
  ASSERT_TRUE(pki.issue("other", "127.0.0.1"));
  write_text(keys / "not-pem", "not a certificate\n");
  struct bad_setting {
    const char* name;
    std::string tls_lines;
    std::string trace_fragment;
  };
  // The fragments that name a file begin with a newline, so the message must start a line, and
  // stop at the colon, leaving the wording of the cause open.
  const bad_setting cases[] = {
      {"missing certificate", "TLS_CERT=" + (keys / "none.pem") + "\nTLS_KEY=" + pki.key("server"),
       "\nTLS error: TLS_CERT " + (keys / "none.pem") + ": "},
      {"certificate that is no PEM", "TLS_CERT=" + (keys / "not-pem") + "\nTLS_KEY=" +
       pki.key("server"), "\nTLS error: TLS_CERT " + (keys / "not-pem") + ": "},
      {"missing key", "TLS_CERT=" + pki.cert("server") + "\nTLS_KEY=" + (keys / "none.key"),
       "\nTLS error: TLS_KEY " + (keys / "none.key") + ": "},
      {"key of another certificate", "TLS_CERT=" + pki.cert("server") + "\nTLS_KEY=" +
       pki.key("other"), "does not match TLS_CERT"},
      {"certificate alone", "TLS_CERT=" + pki.cert("server"), "TLS_CERT is set without TLS_KEY"},
      {"key alone", "TLS_KEY=" + pki.key("server"), "TLS_KEY is set without TLS_CERT"},
      {"empty path", "TLS_CERT=\nTLS_KEY=" + pki.key("server"),
       "TLS_CERT must name a file in at most 255 characters"},
  };
  for (const bad_setting& c : cases) {
    SCOPED_TRACE(c.name);
    const temp_dir served;
    write_text(served / "config", "PORT_NO=15001\nPASSWORD_FILE=passwd\n" + c.tls_lines + "\n");
    write_text(served / "passwd", passwd);
    // Started directly, because this server is expected to end by itself and never to listen.
    child_process server({server_binary()}, served.path().string(), keys / "bad.log",
                         keys / "bad.err");
    // A child killed by a signal gives 128 plus the signal's number, 139 for a segmentation fault,
    // so 255 means that the server exited by itself.
    EXPECT_EQ(server.wait_exit(5000ms), 255);
    const std::string trace = read_text(keys / "bad.log");
    EXPECT_NE(trace.find(c.trace_fragment), std::string::npos) << trace;
    // All cases log to the same path; text left from one must not satisfy the next.
    std::filesystem::remove(keys / "bad.log");
  }
}

// A key that others than its owner may get at draws one warning on the error output,
// naming the file, and the server starts all the same; a key readable by root's group
// alone is the usual way to hand it to the service's group, and draws none.
TEST_F(TlsServer, WarnsAtStartOfAKeyOthersMayRead) {
  struct mode_case {
    std::filesystem::perms mode;
    bool warned;
  };
  using std::filesystem::perms;
  const mode_case cases[] = {
      {perms(0600), false},
      {perms(0400), false},
      {perms(0644), true},
      {perms(0604), true},
      {perms(0660), true},
      // Group-readable: fine when root owns the key, as when the test runs as root.
      {perms(0640), ::geteuid() != 0},
  };
  for (const mode_case& c : cases) {
    // Four octal digits and the terminating NUL take five bytes, as in "0640".
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(c.mode));
    SCOPED_TRACE(octal);
    // The mode is set before the server starts, because the warning is given at start.
    std::filesystem::permissions(pki.key("server"), c.mode);
    running_server server(passwd, 15001, tls_config(pki, "server"));
    ASSERT_TRUE(server.process().running());
    const std::string err = read_text(server.dir() / "stderr.log");
    const std::string warning = "Warning: TLS_KEY " + pki.key("server") + ": permissions " +
                                octal + " are too open;";
    if (c.warned) {
      // The right beginning and a single newline together mean that the warning is one line and
      // the only output.
      EXPECT_TRUE(err.starts_with(warning)) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      EXPECT_EQ(err, "");
    }
    std::string reason;
    EXPECT_TRUE(tls_connect(pki.ca(), reason)) << reason;
  }
}

TEST_F(TlsServer, NeverServesNorOverwritesItsKeyOrCertificate) {
  // The served tree holds the key and the certificate, under their names and a hard link.
  const temp_dir served;
  std::filesystem::create_directory(served / "tls");
  std::filesystem::copy_file(pki.cert("server"), served / "tls/server.pem");
  std::filesystem::copy_file(pki.key("server"), served / "tls/server.key");
  // The link is the same file under an unrelated name, so comparing paths alone would not
  // recognise the key.
  std::filesystem::create_hard_link(served / "tls/server.key", served / "k");
  write_text(served / "config", "PORT_NO=15001\nPASSWORD_FILE=passwd\nTLS_CERT=tls/server.pem\n"
                                "TLS_KEY=tls/server.key\n");
  write_text(served / "passwd", passwd);
  // The logs go to the keys directory, outside the served tree.
  child_process server({server_binary()}, served.path().string(), keys / "trace.log",
                       keys / "stderr.log");
  ASSERT_TRUE(wait_for_text(keys / "trace.log", "Waiting for a new conection....\n", server))
      << read_text(keys / "trace.log");
  std::string reason;
  std::optional<protocol::connection> conn = tls_connect(pki.ca(), reason);
  ASSERT_TRUE(conn) << reason;
  ASSERT_TRUE(accepted(*conn, user_request("alice")));
  ASSERT_TRUE(accepted(*conn, password_request(password)));
  for (const char* name : {"tls/server.key", "tls/server.pem", "k"}) {
    SCOPED_TRACE(name);
    // All six requests use one login, so a refusal must also leave the connection open and in
    // step.
    ASSERT_TRUE(conn->send_all(file_request('r', name)));
    EXPECT_EQ(conn->read_reply().kind, protocol::reply_kind::err);
    ASSERT_TRUE(conn->send_all(file_request('w', name)));
    EXPECT_EQ(conn->read_reply().kind, protocol::reply_kind::err);
  }
  EXPECT_EQ(read_text(served / "tls/server.key"), read_text(pki.key("server")));
}

// Everything that crosses loopback while it lives, as a packet socket sees it.
class loopback_capture {
 public:
  // A packet socket needs a privilege that the test may lack. Without it fd_ stays empty, no
  // thread starts, and works() returns false.
  loopback_capture() : fd_(::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(ETH_P_ALL))) {
    sockaddr_ll where{};
    where.sll_family = AF_PACKET;
    where.sll_protocol = htons(ETH_P_ALL);
    where.sll_ifindex = static_cast<int>(::if_nametoindex("lo"));
    if (fd_ && ::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&where), sizeof where) == 0)
      reader_ = std::thread([this] { read_all(); });
  }
  // Destroying a std::thread that has not been joined ends the program, so this covers a test that
  // leaves before its own stop().
  ~loopback_capture() { stop(); }
  loopback_capture(const loopback_capture&) = delete;
  loopback_capture& operator=(const loopback_capture&) = delete;

  // True only until stop(), which joins the thread, so ask before stopping.
  bool works() const { return reader_.joinable(); }
  // May be called again, as the destructor does. bytes_ needs no lock because it is handed out
  // only after the reader has been joined; the reference lasts as long as the capture.
  const std::string& stop() {
    done_ = true;
    if (reader_.joinable()) reader_.join();
    return bytes_;
  }

 private:
  void read_all() {
    // recv cuts off what does not fit. An IPv4 packet has at most 65,535 bytes, 65,549 with a
    // 14-byte Ethernet header.
    char packet[70000];
    // Ends when stop() has been called and three polls of 50 ms in a row brought nothing, so
    // packets still arriving after the stop are collected too. Any packet starts the count again.
    for (int quiet_rounds = 0; !done_ || quiet_rounds < 3;) {
      pollfd p{fd_.get(), POLLIN, 0};
      // The timeout lets the loop look at done_ again; a plain blocking recv could keep stop()
      // waiting in join for ever.
      if (::poll(&p, 1, 50) <= 0) {
        ++quiet_rounds;
        continue;
      }
      quiet_rounds = 0;
      const ssize_t n = ::recv(fd_.get(), packet, sizeof packet, 0);
      if (n > 0) bytes_.append(packet, static_cast<std::size_t>(n));
    }
  }

  unique_fd fd_;
  std::atomic<bool> done_{false};
  std::string bytes_;
  std::thread reader_;
};

TEST_F(TlsServer, NeitherThePasswordNorAFileCrossesInTheClear) {
  const std::string content = "the secret content of a file " + plain_content(4000, 2);
  struct transport_case {
    const char* name;
    bool tls;
  };
  for (const transport_case& c : {transport_case{"plain", false}, transport_case{"TLS", true}}) {
    SCOPED_TRACE(c.name);
    running_server server(passwd, 15001,
                          c.tls ? tls_config(pki, "server")
                                : "PORT_NO=15001\nPASSWORD_FILE=passwd\n");
    write_text(server.served("secret.txt"), content);
    // Started before the client connects, so that the login is in the capture as well.
    loopback_capture capture;
    if (!capture.works()) GTEST_SKIP() << "no packet socket here";
    std::string reason;
    std::optional<protocol::connection> conn =
        c.tls ? tls_connect(pki.ca(), reason) : protocol::connection(server.connect());
    // The plain branch always fills the optional, even when connecting failed, hence the second
    // check with open().
    ASSERT_TRUE(conn && conn->open()) << reason;
    ASSERT_TRUE(accepted(*conn, user_request("alice")));
    ASSERT_TRUE(accepted(*conn, password_request(password)));
    EXPECT_EQ(stream_after(*conn, file_request('r', "secret.txt")), content);
    conn->close();
    const std::string& wire = capture.stop();
    // The plain run shows that the capture sees the session at all.
    EXPECT_EQ(wire.find(password) != std::string::npos, !c.tls);
    // The first 40 bytes are the 29 of the fixed text and 11 of the generated content. A short
    // piece is searched for because packet headers may fall in the middle of the whole file.
    EXPECT_EQ(wire.find(content.substr(0, 40)) != std::string::npos, !c.tls);
  }
}

TEST_F(TlsServer, SpeaksWithOpensslsClient) {
  running_server server(passwd, 15001, tls_config(pki, "server"));
  // -quiet keeps session details out of s_client's output and stops it from taking a line that
  // begins with Q as its own command; -verify_return_error turns a failed certificate check into a
  // failed connection.
  child_process client({"/usr/bin/openssl", "s_client", "-connect", "127.0.0.1:15001", "-CAfile",
                        pki.ca(), "-verify_return_error", "-quiet", "-verify_ip", "127.0.0.1"},
                       keys.path().string(), keys / "s_client.out", keys / "s_client.err");
  // One request at a time, each once the one before has been answered.
  const std::string requests[] = {user_request("alice"), password_request(password),
                                  std::string(quit_request)};
  std::string expected;
  for (const std::string& request : requests) {
    ASSERT_TRUE(client.write_stdin(request));
    // Quit gets no reply, so there is nothing to add or wait for.
    if (request[0] == 'q') break;
    // The output file collects all replies, so the text to wait for grows: one reply after the
    // user name, two after the password.
    expected += suc_reply;
    ASSERT_TRUE(wait_for_text(keys / "s_client.out", expected)) << read_text(keys / "s_client.err");
  }
  // The client's standard input is still open here, so it is the server's close after quit that
  // ends it.
  EXPECT_EQ(client.wait_exit(10000ms), 0) << read_text(keys / "s_client.err");
  EXPECT_EQ(read_text(keys / "s_client.out"), expected);
}

}  // namespace

}  // namespace fsrv::test
