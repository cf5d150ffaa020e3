// The login and idle limits against peers that trickle: whatever a peer sends short of a
// whole request (one byte, a byte now and then, half a request, or over TLS part of a
// record and records without data), the connection closes at its limit with its trace
// line, plain and over TLS alike, long before the stall limit of a stream would end it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/tls.h"
#include "support/certs.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

namespace {

constexpr std::string_view passwd = "alice secret s\n";
// Two limits of their own lengths, so that a trace line tells which one closed; the stall
// limit far beyond both, so that only the right limit can close within the test's wait.
constexpr auto login_limit = 2s;
constexpr auto idle_limit = 1s;
constexpr std::string_view limits = "LOGIN_TIMEOUT=2\nIDLE_TIMEOUT=1\nSTALL_TIMEOUT=60\n";
// How often a trickling peer sends its next piece, and how long past its limit the test
// waits for the close at most.
constexpr auto step_interval = 250ms;
constexpr auto grace = 3s;

// The head of a TLS record of application data that announces 16384 bytes: with its body
// byte by byte, a record that never ends within any limit here.
constexpr std::string_view record_head{"\x17\x03\x03\x40\x00", 5};

struct ssl_free {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

// A client of the test's own that can say less than a request. Over TLS it speaks through
// OpenSSL itself, so that it can write part of a record or a record without data beneath
// the session.
class trickling_peer {
 public:
  trickling_peer(std::uint16_t port, ssl_ctx_st* tls) : fd_(connect_loopback(port)) {
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    // No receive or send of the test waits for ever on a server that does not answer.
    static_cast<void>(base::set_io_timeout(fd_.get(), 10));
    if (!fd_ || !tls) return;
    ssl_.reset(SSL_new(tls));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd_.get()) != 1 || SSL_connect(ssl_.get()) != 1)
      fd_.reset();
  }

  bool ready() const { return fd_.valid(); }
  bool tls() const { return ssl_ != nullptr; }
  int fd() const { return fd_.get(); }

  // Bytes of the protocol: plain, or in one TLS record.
  bool send(std::string_view bytes) {
    if (!tls()) return send_bytes(fd_.get(), bytes);
    return SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size())) ==
           static_cast<int>(bytes.size());
  }

  // Exactly n bytes of the protocol, fewer when the server closes or stops answering.
  std::string receive(std::size_t n) {
    if (!tls()) return recv_exact(fd_.get(), n);
    std::string got(n, '\0');
    std::size_t have = 0;
    while (have < n) {
      const int r = SSL_read(ssl_.get(), got.data() + have, static_cast<int>(n - have));
      if (r <= 0) break;
      have += static_cast<std::size_t>(r);
    }
    got.resize(have);
    return got;
  }

  bool log_in_with(std::string_view request) {
    return send(request) && receive(suc_reply.size()) == suc_reply;
  }

  // The next byte of something that never becomes a request in time: of a user request
  // when plain (50 bytes), of a record that never ends over TLS, written beneath the
  // session.
  bool send_next_byte() {
    const std::string whole = tls() ? std::string(record_head) : user_request("alice");
    const char byte = sent_ < whole.size() ? whole[sent_] : '\0';
    ++sent_;
    return send_bytes(fd_.get(), std::string_view(&byte, 1));
  }

  // A TLS record without data: a key update the server need not answer. Plain connections
  // have no such thing: nothing is sent.
  bool send_record_without_data() {
    if (!tls()) return true;
    return SSL_key_update(ssl_.get(), SSL_KEY_UPDATE_NOT_REQUESTED) == 1 &&
           SSL_do_handshake(ssl_.get()) == 1;
  }

 private:
  unique_fd fd_;
  std::unique_ptr<SSL, ssl_free> ssl_;
  std::size_t sent_ = 0;
};

// One way of sending less than a request: what the peer sends once, and what it sends at
// every step while it waits for the close.
struct trickle {
  const char* name;
  bool (*first)(trickling_peer& peer);
  bool (*each_step)(trickling_peer& peer);
};

bool say_nothing(trickling_peer&) { return true; }
bool one_byte(trickling_peer& peer) { return peer.send_next_byte(); }
bool half_a_request(trickling_peer& peer) {
  const std::string request = user_request("alice");
  return peer.send(request.substr(0, request.size() / 2));
}
bool key_update(trickling_peer& peer) { return peer.send_record_without_data(); }

const trickle trickles[] = {
    {"AByteThenSilence", one_byte, say_nothing},
    {"AByteEveryStep", say_nothing, one_byte},
    {"KeyUpdatesEveryStep", say_nothing, key_update},
    {"HalfARequest", half_a_request, say_nothing},
};

enum class phase { before_login, after_login };

using limit_case = std::tuple<trickle, bool /* tls */, phase>;

// Names in place of bytes where ctest lists the cases.
void PrintTo(const trickle& how, std::ostream* out) { *out << how.name; }
void PrintTo(phase when, std::ostream* out) {
  *out << (when == phase::before_login ? "before login" : "after login");
}

// A server certificate and the client's context that trusts it, for the TLS cases.
template <typename Base>
class with_tls : public Base {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok()) << read_text(keys / "openssl.err");
    ASSERT_TRUE(pki.issue("server", "127.0.0.1"));
    base::result<base::tls_context, base::tls_context_error> made = base::make_client_tls(pki.ca());
    ASSERT_TRUE(made) << made.failure().cause.reason;
    client_tls = std::move(*made);
  }
  std::string config(bool tls, std::string_view settings) const {
    std::string c = "PORT_NO=15001\nPASSWORD_FILE=passwd\n" + std::string(settings);
    if (tls) c += pki.settings("server");
    return c;
  }
  ssl_ctx_st* client_context(bool tls) const { return tls ? client_tls.get() : nullptr; }

  temp_dir keys;
  test_pki pki{keys};
  base::tls_context client_tls;
};

class TrickleAgainstTheLimits : public with_tls<::testing::TestWithParam<limit_case>> {};

TEST_P(TrickleAgainstTheLimits, ClosesAtItsLimitWithItsTraceLine) {
  const auto& [how, tls, when] = GetParam();
  running_server server(passwd, 15001, config(tls, limits));

  // The limit counts from the accept, or from the end of the last request served; the
  // test's clock starts before either, so that a close before the limit shows.
  auto started = steady::now();
  trickling_peer peer(server.port(), client_context(tls));
  ASSERT_TRUE(peer.ready()) << server.trace();
  if (when == phase::after_login) {
    ASSERT_TRUE(peer.log_in_with(user_request("alice")));
    started = steady::now();
    ASSERT_TRUE(peer.log_in_with(password_request("secret"))) << server.trace();
  }
  const auto limit = when == phase::before_login ? steady::duration(login_limit)
                                                 : steady::duration(idle_limit);
  const std::string line = when == phase::before_login
                               ? "\nClosing the connection: not logged in within 2 seconds\n"
                               : "\nClosing the connection: no request for 1 seconds\n";

  ASSERT_TRUE(how.first(peer));
  bool closed = false;
  int steps_sent = 0;
  while (!closed && steady::now() < started + limit + grace) {
    closed = peer_closed(peer.fd(), step_interval);
    // A send may fail once the server has closed: the close is what counts.
    if (!closed && how.each_step(peer)) ++steps_sent;
  }
  const auto took = steady::now() - started;
  ASSERT_TRUE(closed) << "still open after " << std::chrono::duration<double>(took).count()
                      << " s\n" << server.trace();
  EXPECT_GE(took, limit);
  EXPECT_GT(steps_sent, 0);
  EXPECT_TRUE(wait_for_text(server.trace_path(), line)) << server.trace();
}

std::string case_name(const ::testing::TestParamInfo<limit_case>& info) {
  const auto& [how, tls, when] = info.param;
  return std::string(how.name) + (tls ? "OverTls" : "Plain") +
         (when == phase::before_login ? "BeforeLogin" : "AfterLogin");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TrickleAgainstTheLimits,
                         ::testing::Combine(::testing::ValuesIn(trickles), ::testing::Bool(),
                                            ::testing::Values(phase::before_login,
                                                              phase::after_login)),
                         case_name);

using NoIdleLimit = with_tls<::testing::Test>;

// Without an idle limit a silent client stays, plain and over TLS: the stall limit of
// streams does not take its place between requests.
TEST_F(NoIdleLimit, ASilentClientOutlastsTheStallLimit) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    running_server server(passwd, 15001, config(tls, "IDLE_TIMEOUT=0\nSTALL_TIMEOUT=1\n"));
    trickling_peer peer(server.port(), client_context(tls));
    ASSERT_TRUE(peer.ready()) << server.trace();
    ASSERT_TRUE(peer.log_in_with(user_request("alice")));
    ASSERT_TRUE(peer.log_in_with(password_request("secret")));
    EXPECT_FALSE(peer_closed(peer.fd(), 1500ms)) << server.trace();
    ASSERT_TRUE(peer.send(list_request));
    EXPECT_EQ(peer.receive(suc_reply.size()), suc_reply) << server.trace();
  }
}

}  // namespace

}  // namespace fsrv::test
