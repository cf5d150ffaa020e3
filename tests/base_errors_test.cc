// What the fallible functions of base/ say when they fail: the call and its errno, the
// stage or kind a caller acts on, a library's reason.
#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/net.h"
#include "base/path.h"
#include "base/tls.h"
#include "support/harness.h"

namespace fsrv::test {

namespace {

// Shared by the Net and Tls tests. Each listener is closed when its test returns, which the
// closed-port test relies on: nothing may listen here while it runs.
constexpr std::uint16_t port = 15001;

// Checks an error that came from a system call: it carries the call's name and errno and leaves
// the reason empty. Errors made from a reason are the reverse, with an empty call name, so callers
// can tell the two apart.
void expect_call(const base::error& e, const char* call, int code) {
  EXPECT_STREQ(e.call, call);
  EXPECT_EQ(e.code, code) << std::strerror(e.code);
  EXPECT_EQ(e.reason, "");
}

TEST(Result, HoldsTheValueOrTheError) {
  base::result<std::string> value = std::string("made");
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "made");
  EXPECT_EQ(value->size(), 4U);
  // Called on an rvalue, so the string may be moved out; value is not read after this.
  EXPECT_EQ(std::move(value).value_or("fallback"), "made");

  base::result<std::string> failed = base::failed_call("open", ENOENT);
  ASSERT_FALSE(failed);
  expect_call(failed.failure(), "open", ENOENT);
  EXPECT_EQ(std::move(failed).value_or("fallback"), "fallback");

  // A default-constructed result<void> is a success, as there is no value to hold.
  const base::result<void> done;
  EXPECT_TRUE(done);
  const base::result<void> refused = base::failed_because("no TLS context");
  ASSERT_FALSE(refused);
  EXPECT_STREQ(refused.failure().call, "");
  EXPECT_EQ(refused.failure().reason, "no TLS context");
}

TEST(Net, ListenOnATakenPortFailsAtTheBind) {
  // Has to stay in scope to the end of the test, since its descriptor is what keeps the port
  // taken.
  base::result<base::unique_fd, base::listen_error> first = base::listen_ipv4(port, 1);
  ASSERT_TRUE(first) << first.failure().cause.call;
  // Without SO_REUSEPORT a second listener on the port is refused by the bind.
  const base::result<base::unique_fd, base::listen_error> second = base::listen_ipv4(port, 1);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.failure().kind, base::listen_stage::bind);
  expect_call(second.failure().cause, "bind", EADDRINUSE);
}

TEST(Net, ConnectToAClosedPortNamesTheConnect) {
  for (const int limit_ms : {-1, 5000}) {
    SCOPED_TRACE(limit_ms);
    // A new socket for each limit, because POSIX leaves a socket's state unspecified after a
    // failed connect.
    base::result<base::unique_fd> fresh = base::tcp_socket();
    ASSERT_TRUE(fresh);
    const base::result<void> connected =
        base::connect_ipv4(fresh->get(), base::ipv4_loopback(port), limit_ms);
    ASSERT_FALSE(connected);
    expect_call(connected.failure(), "connect", ECONNREFUSED);
  }
}

TEST(Net, AnAcceptOnASocketThatDoesNotListenBreaksTheListener) {
  base::result<base::unique_fd> sock = base::tcp_socket();
  ASSERT_TRUE(sock);
  // The socket was never put into listening state, so accept fails with EINVAL. That would repeat
  // on every try, hence a broken listener and not the loss of one connection.
  const base::result<base::accepted_connection, base::accept_error> accepted =
      base::accept_connection(sock->get());
  ASSERT_FALSE(accepted);
  EXPECT_EQ(accepted.failure().kind, base::accept_failure::listener_broken);
  expect_call(accepted.failure().cause, "accept", EINVAL);
}

TEST(Net, ASocketOptionOnAFileNamesTheSetsockopt) {
  temp_dir dir;
  write_text(dir / "file", "x");
  // A valid descriptor that is no socket gives ENOTSOCK; a closed one would give EBADF.
  const base::unique_fd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(file);
  // Both calls run while the list is built, before the first check.
  for (const base::result<void>& done :
       {base::tune_connection(file.get()), base::set_io_timeout(file.get(), 1)}) {
    ASSERT_FALSE(done);
    expect_call(done.failure(), "setsockopt", ENOTSOCK);
  }
}

TEST(Path, OutsideIsToldFromAFailedOpen) {
  temp_dir dir;
  std::filesystem::create_directory(dir.path() / "root");
  // O_PATH yields a descriptor that only marks a place in the tree, which is enough to start a
  // lookup from.
  const base::unique_fd root(::open((dir / "root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(root);

  // No x exists beside root either, so a plain lookup would end in ENOENT. The outcome must be
  // outside all the same, told from the path leaving root.
  const auto outside = base::open_in(root.get(), "../x", O_RDONLY, base::path_scope::beneath);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.failure().kind, base::path_failure::outside);

  const auto missing = base::open_in(root.get(), "missing", O_RDONLY, base::path_scope::beneath);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.failure().kind, base::path_failure::failed);
  expect_call(missing.failure().cause, "openat2", ENOENT);

  // Here the missing part is the directory meant to hold the target, not just the final name, so
  // resolving fails before any file is made.
  const auto target =
      base::resolve_target(root.get(), "no/such/dir/file", base::path_scope::beneath);
  ASSERT_FALSE(target);
  EXPECT_EQ(target.failure().kind, base::path_failure::failed);
  expect_call(target.failure().cause, "openat2", ENOENT);

  EXPECT_EQ(base::resolve_target(root.get(), "../file", base::path_scope::beneath).failure().kind,
            base::path_failure::outside);
}

TEST(AtomicFile, ACreateBesideNoDirectoryNamesTheOpenat) {
  temp_dir dir;
  write_text(dir / "file", "x");
  // Opens without error although it is a regular file; the failure comes only when openat is asked
  // to look up a name relative to it, as ENOTDIR.
  base::unique_fd not_a_dir(::open((dir / "file").c_str(), O_PATH | O_CLOEXEC));
  ASSERT_TRUE(not_a_dir);
  const base::result<base::atomic_file> file =
      base::atomic_file::create(std::move(not_a_dir), "new", std::nullopt);
  ASSERT_FALSE(file);
  expect_call(file.failure(), "openat", ENOTDIR);
}

TEST(Tls, AContextThatCannotBeMadeNamesItsPartAndTheReason) {
  temp_dir dir;
  // The fresh directory is empty, so the CA file cannot be loaded. The fault is the library's and
  // not a system call's: call stays empty and the reason must hold some text, whose wording is not
  // pinned.
  const auto client = base::make_client_tls(dir / "missing-ca.pem");
  ASSERT_FALSE(client);
  EXPECT_EQ(client.failure().kind, base::tls_part::certificate);
  EXPECT_STREQ(client.failure().cause.call, "");
  EXPECT_NE(client.failure().cause.reason, "");

  // Certificate and key are both missing, and the certificate is the part that must be named.
  const auto server = base::make_server_tls(dir / "missing.crt", dir / "missing.key");
  ASSERT_FALSE(server);
  EXPECT_EQ(server.failure().kind, base::tls_part::certificate);
  EXPECT_NE(server.failure().cause.reason, "");
}

TEST(Tls, AHandshakeWhosePeerClosesSaysSo) {
  base::result<base::unique_fd, base::listen_error> listener = base::listen_ipv4(port, 1);
  ASSERT_TRUE(listener);
  // Connecting before the accept works in a single thread: the kernel completes the TCP handshake
  // and queues the connection in the listener's backlog.
  const base::unique_fd client = connect_loopback(port);
  ASSERT_TRUE(client);
  base::result<base::accepted_connection, base::accept_error> accepted =
      base::accept_connection(listener->get());
  ASSERT_TRUE(accepted);
  // Ends the stream before the TLS handshake begins, so the client finds the connection closed
  // where the server's answer should come. The 5000 ms limit is not what ends the attempt.
  ASSERT_EQ(::shutdown(accepted->fd.get(), SHUT_RDWR), 0);
  const auto ctx = base::make_client_tls(std::nullopt);
  ASSERT_TRUE(ctx) << ctx.failure().cause.reason;
  // The session is given the raw context pointer and descriptor; ctx and client are declared
  // earlier and so outlive it.
  const base::result<base::tls_session> session =
      base::tls_session::connect(ctx->get(), client.get(), "127.0.0.1", 5000);
  ASSERT_FALSE(session);
  EXPECT_EQ(session.failure().reason, base::tls_peer_closed);
}

}  // namespace

}  // namespace fsrv::test
