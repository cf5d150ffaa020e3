// Streams of a length known in advance, over a Unix socket pair, loopback TCP and TLS: any
// byte content crosses exactly, the receiver takes the length and leaves what follows, the
// sender keeps the peer in step when the file lets it down, and failures and stalls end a
// stream with their reason.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/net.h"
#include "base/tls.h"
#include "protocol/connection.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "support/certs.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;
using protocol::sized_end;
using protocol::sized_result;
using protocol::send_result;
using protocol::send_status;
using protocol::sink_refusal;
using protocol::stream_block;

namespace {

constexpr std::uint64_t mib = std::uint64_t{1} << 20;
// What the sender puts after each stream: the next message, which must stay for the next
// reader.
constexpr std::string_view next_message = "NEXT";

// Random bytes of every value, with the end marker at the start, across the first block
// boundary and at the end, where the length allows.
std::string content_with_markers(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  std::mt19937 random(seed);
  for (char& c : s) c = static_cast<char>(random());
  for (const std::size_t at : {std::size_t{0}, stream_block - 3, n - std::min(n, std::size_t{6})})
    if (at + protocol::end_marker.size() <= n) s.replace(at, protocol::end_marker.size(), protocol::end_marker);
  return s;
}

unique_fd open_file(const std::string& path, int flags = O_RDONLY) {
  return unique_fd(::open(path.c_str(), flags | O_CLOEXEC, 0644));
}

protocol::stream_sink append_to(std::string& out) {
  return [&out](const char* data, std::size_t n) {
    out.append(data, n);
    return true;
  };
}

// Exactly n bytes more from the connection, fewer when it ends first.
std::string receive_n(protocol::connection& conn, std::size_t n) {
  std::string got;
  static_cast<void>(protocol::receive_exact(conn, n, append_to(got)));
  return got;
}

}  // namespace

}  // namespace fsrv::test

// Names in place of numbers where a check fails.
namespace fsrv::protocol {
void PrintTo(sized_end end, std::ostream* out) {
  const char* const names[] = {"complete", "closed", "failed", "refused"};
  *out << names[static_cast<int>(end)];
}
void PrintTo(send_status status, std::ostream* out) {
  const char* const names[] = {"ok", "read_failed", "send_failed", "marker", "shrank"};
  *out << names[static_cast<int>(status)];
}
}  // namespace fsrv::protocol

namespace fsrv::test {

namespace {

enum class channel { unix_pair, tcp, tls };

void PrintTo(channel c, std::ostream* out) {
  *out << (c == channel::unix_pair ? "unix" : c == channel::tcp ? "tcp" : "tls");
}

struct connected_pair {
  protocol::connection sender;    // over TLS, the server's side
  protocol::connection receiver;
};

// The sending side of a test in a thread of its own that owns its end of the connection:
// it runs body, its end closes when body returns, and the thread is joined at the latest
// when the test's scope ends. Declared before the receiving end, so that the receiving
// end, closed first, lets a sender still blocked in a send go.
class peer_thread {
 public:
  peer_thread(protocol::connection conn, std::function<void(protocol::connection&)> body)
      : thread_([conn = std::move(conn), body = std::move(body)]() mutable {
          body(conn);
          conn.close();
        }) {}
  peer_thread(const peer_thread&) = delete;
  peer_thread& operator=(const peer_thread&) = delete;
  ~peer_thread() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::thread thread_;
};

class SizedStream : public ::testing::TestWithParam<channel> {
 protected:
  void SetUp() override {
    if (GetParam() == channel::unix_pair) return;
    listener_ = listen_on(15001);
    ASSERT_TRUE(listener_);
    if (GetParam() != channel::tls) return;
    pki_.emplace(dir);
    ASSERT_TRUE(pki_->ok()) << read_text(dir / "openssl.err");
    ASSERT_TRUE(pki_->issue("server", "127.0.0.1"));
    auto server = base::make_server_tls(pki_->cert("server"), pki_->key("server"));
    auto client = base::make_client_tls(pki_->ca());
    ASSERT_TRUE(server && client);
    server_tls_ = std::move(*server);
    client_tls_ = std::move(*client);
  }

  // A fresh connected pair whose sends and receives give up after ten seconds without a
  // byte moving, so that no fault of the code under test hangs the test.
  std::optional<connected_pair> connect() {
    unique_fd a;
    unique_fd b;
    if (GetParam() == channel::unix_pair) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return std::nullopt;
      a.reset(fds[0]);
      b.reset(fds[1]);
    } else {
      b = connect_loopback(15001);
      a = accept_within(listener_.get(), 5000ms);
    }
    if (!a || !b) return std::nullopt;
    static_cast<void>(base::set_io_timeout(a.get(), 10));
    static_cast<void>(base::set_io_timeout(b.get(), 10));
    connected_pair pair{protocol::connection(std::move(a)), protocol::connection(std::move(b))};
    if (GetParam() == channel::tls) {
      std::future<bool> server = std::async(std::launch::async, [&] {
        return static_cast<bool>(pair.sender.secure_as_server(server_tls_.get(), 5000));
      });
      const bool client = static_cast<bool>(pair.receiver.secure_as_client(client_tls_.get(), "127.0.0.1", 5000));
      if (!server.get() || !client) return std::nullopt;
    }
    return pair;
  }

  // A file of the test's with content; its path.
  std::string file_of(std::string_view name, std::string_view content) {
    const std::string path = dir / name;
    write_text(path, content);
    return path;
  }

  temp_dir dir;

 private:
  unique_fd listener_;
  std::optional<test_pki> pki_;
  base::tls_context server_tls_;
  base::tls_context client_tls_;
};

std::string channel_name(const ::testing::TestParamInfo<channel>& info) {
  return info.param == channel::unix_pair ? "Unix" : info.param == channel::tcp ? "Tcp" : "Tls";
}

// Every length crosses byte for byte, end markers and all, into memory and into a file,
// and the message after each stream is the next reader's.
TEST_P(SizedStream, ExactLengthsCrossByteExactAndLeaveWhatFollows) {
  const std::uint64_t lengths[] = {0,
                                   1,
                                   stream_block - 1,
                                   stream_block + 1,
                                   protocol::stream_gather_block + 1,
                                   5 * mib + 3};
  for (const std::uint64_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    const std::string content = content_with_markers(length, static_cast<unsigned>(length));
    const unique_fd file = open_file(file_of("source", content));
    std::optional<connected_pair> pair = connect();
    ASSERT_TRUE(pair);
    send_result sent[2];
    off_t offset_after = -1;
    peer_thread peer(std::move(pair->sender), [&](protocol::connection& conn) {
      sent[0] = protocol::send_file_exact(conn, file.get(), length);
      offset_after = ::lseek(file.get(), 0, SEEK_CUR);
      ::lseek(file.get(), 0, SEEK_SET);
      sent[1] = protocol::send_file_exact(conn, file.get(), length);
      conn.send_all(next_message);
    });
    protocol::connection conn = std::move(pair->receiver);

    std::string got;
    const sized_result in_memory = protocol::receive_exact(conn, length, append_to(got));
    const std::string copy = dir / "copy";
    const unique_fd out = open_file(copy, O_WRONLY | O_CREAT | O_TRUNC);
    const sized_result to_file = protocol::receive_exact_to_file(conn, length, out.get());
    EXPECT_EQ(receive_n(conn, next_message.size()), next_message);
    peer.join();

    for (const send_result& s : sent) {
      EXPECT_EQ(s.status, send_status::ok);
      EXPECT_EQ(s.bytes, length);
    }
    EXPECT_EQ(offset_after, static_cast<off_t>(length));
    for (const sized_result& r : {in_memory, to_file}) {
      EXPECT_EQ(r.end, sized_end::complete);
      EXPECT_EQ(r.bytes, length);
      EXPECT_EQ(r.received, length);
      EXPECT_TRUE(r.sink_ok);
    }
    EXPECT_TRUE(got == content);
    EXPECT_TRUE(read_text(copy) == content);
  }
}

// A file that gives fewer bytes than the length is followed by zeros up to it, and the
// status says why; the peer reads the next message where it begins.
TEST_P(SizedStream, AFileThatFallsShortIsPaddedWithZerosToTheLength) {
  constexpr std::uint64_t length = 12 * mib + 7;
  constexpr std::uint64_t shrunk_to = mib + 5;
  const std::string content = content_with_markers(length, 7);
  const std::string path = file_of("source", content);
  struct short_case {
    const char* name;
    std::string source;            // what is opened and sent
    bool shrinks;                  // cut to shrunk_to at the first progress report
    send_status status;
    int error;
    std::uint64_t content_kept;    // bytes of content that must arrive unchanged
  };
  const short_case cases[] = {
      {"a file that shrinks while it is sent", path, true, send_status::shrank, 0, shrunk_to},
      {"a directory, which gives no bytes", dir.path().string(), false, send_status::read_failed,
       EISDIR, 0},
  };
  for (const short_case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    write_text(path, content);
    const unique_fd file = open_file(c.source);
    ASSERT_TRUE(file);
    std::optional<connected_pair> pair = connect();
    ASSERT_TRUE(pair);
    send_result sent;
    std::uint64_t last_report = 0;
    peer_thread peer(std::move(pair->sender), [&](protocol::connection& conn) {
      sent = protocol::send_file_exact(conn, file.get(), length, [&](std::uint64_t so_far) {
        if (c.shrinks && last_report == 0) static_cast<void>(::truncate(path.c_str(), shrunk_to));
        last_report = so_far;
      });
      conn.send_all(next_message);
    });
    protocol::connection conn = std::move(pair->receiver);
    std::string got;
    const sized_result r = protocol::receive_exact(conn, length, append_to(got));
    EXPECT_EQ(receive_n(conn, next_message.size()), next_message);
    peer.join();

    EXPECT_EQ(r.end, sized_end::complete);
    ASSERT_EQ(got.size(), length);
    EXPECT_EQ(sent.status, c.status);
    EXPECT_EQ(sent.error, c.error);
    EXPECT_GE(sent.bytes, c.content_kept);
    EXPECT_LT(sent.bytes, length);
    EXPECT_EQ(last_report, length);  // the zeros count as sent
    // Bytes past the cut that had gone before it may have been taken back from the page
    // cache while they were still in flight; those before the cut arrive as they were,
    // and everything past what the file gave is zeros.
    EXPECT_TRUE(got.compare(0, c.content_kept, content, 0, c.content_kept) == 0);
    EXPECT_EQ(got.find_first_not_of('\0', sent.bytes), std::string::npos);
  }
}

// The sender that must not pad (an upload, which the server stores once its length has
// come) stops where the file falls short: the peer sees the stream cut short, and every
// byte it got came from the file.
TEST_P(SizedStream, AStopSendEndsWhereTheFileFallsShort) {
  constexpr std::uint64_t length = 12 * mib + 7;
  constexpr std::uint64_t shrunk_to = mib + 5;
  const std::string content = content_with_markers(length, 5);
  const std::string path = file_of("source", content);
  const unique_fd file = open_file(path);
  ASSERT_TRUE(file);
  std::optional<connected_pair> pair = connect();
  ASSERT_TRUE(pair);
  send_result sent;
  bool cut = false;
  peer_thread peer(std::move(pair->sender), [&](protocol::connection& conn) {
    sent = protocol::send_file_or_stop(conn, file.get(), length, [&](std::uint64_t) {
      if (!cut) cut = ::truncate(path.c_str(), shrunk_to) == 0;
    });
    conn.close();
  });
  protocol::connection conn = std::move(pair->receiver);
  std::string got;
  const sized_result r = protocol::receive_exact(conn, length, append_to(got));
  peer.join();
  EXPECT_TRUE(cut);
  EXPECT_EQ(sent.status, send_status::shrank);
  EXPECT_GE(sent.bytes, shrunk_to);
  EXPECT_LT(sent.bytes, length);
  EXPECT_EQ(r.end, sized_end::closed);
  EXPECT_EQ(got.size(), sent.bytes);
  // As above, bytes past the cut may have been taken back while in flight; none is padding.
  EXPECT_TRUE(got.compare(0, shrunk_to, content, 0, shrunk_to) == 0);
}

// The receiver takes bytes read ahead of the stream first, the rest from the socket, and
// leaves read-ahead bytes past the length where they are.
TEST_P(SizedStream, BytesReadAheadAreTakenFirstAndWhatFollowsStays) {
  constexpr std::size_t length = 3 * mib + 11;
  const std::string content = content_with_markers(length, 3);
  const std::size_t read_ahead_cases[] = {1, stream_block + 5, length, length + next_message.size()};
  for (const std::size_t ahead : read_ahead_cases) {
    SCOPED_TRACE("read ahead " + std::to_string(ahead));
    std::optional<connected_pair> pair = connect();
    ASSERT_TRUE(pair);
    peer_thread peer(std::move(pair->sender), [&](protocol::connection& conn) {
      conn.send_all(content + std::string(next_message));
    });
    protocol::connection conn = std::move(pair->receiver);
    const std::string early = receive_n(conn, ahead);
    ASSERT_EQ(early.size(), ahead);
    conn.unread(early.data(), early.size());

    const std::string copy = dir / "copy";
    const unique_fd out = open_file(copy, O_WRONLY | O_CREAT | O_TRUNC);
    const sized_result r = protocol::receive_exact_to_file(conn, length, out.get());
    EXPECT_EQ(r.end, sized_end::complete);
    EXPECT_EQ(r.bytes, length);
    EXPECT_EQ(conn.read_ahead(), ahead > length ? ahead - length : 0);
    EXPECT_EQ(receive_n(conn, next_message.size()), next_message);
    EXPECT_TRUE(read_text(copy) == content);
  }
}

// A connection lost mid-stream ends the receive as closed, with every byte that came
// handed over; a receiver that goes away ends the send as failed.
TEST_P(SizedStream, APeerThatGoesAwayMidStreamEndsIt) {
  constexpr std::size_t length = 4 * mib;
  constexpr std::size_t sent_part = mib + 17;
  const std::string content = content_with_markers(length, 5);
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "into a file" : "into memory");
    std::optional<connected_pair> pair = connect();
    ASSERT_TRUE(pair);
    peer_thread peer(std::move(pair->sender), [&](protocol::connection& conn) {
      conn.send_all(content.data(), sent_part);
    });
    protocol::connection conn = std::move(pair->receiver);
    const std::string copy = dir / "copy";
    std::string got;
    const unique_fd out = open_file(copy, O_WRONLY | O_CREAT | O_TRUNC);
    const sized_result r = to_file ? protocol::receive_exact_to_file(conn, length, out.get())
                                   : protocol::receive_exact(conn, length, append_to(got));
    if (to_file) got = read_text(copy);
    EXPECT_EQ(r.end, sized_end::closed);
    EXPECT_EQ(r.bytes, sent_part);
    EXPECT_EQ(r.received, sent_part);
    EXPECT_TRUE(got == content.substr(0, sent_part));
  }

  const unique_fd file = open_file(file_of("source", content));
  std::optional<connected_pair> pair = connect();
  ASSERT_TRUE(pair);
  send_result sent;
  {
    peer_thread peer(std::move(pair->sender), [&](protocol::connection& conn) {
      sent = protocol::send_file_exact(conn, file.get(), 64 * mib);
    });
    protocol::connection conn = std::move(pair->receiver);
    EXPECT_EQ(receive_n(conn, 1000), content.substr(0, 1000));
    conn.close();
  }
  EXPECT_EQ(sent.status, send_status::send_failed);
  EXPECT_TRUE(sent.error == EPIPE || sent.error == ECONNRESET) << std::strerror(sent.error);
}

// Where a receive of content, followed by the next message, leaves the connection once
// its sink refused bytes: read_on has taken the whole length, and the next message comes
// next; stop has left the rest of the content unread.
void expect_in_step_after_refusal(protocol::connection& conn, const sized_result& r,
                                  sink_refusal refusal, const std::string& content) {
  if (refusal == sink_refusal::read_on) {
    EXPECT_EQ(r.end, sized_end::complete);
    EXPECT_EQ(r.received, content.size());
    EXPECT_EQ(receive_n(conn, next_message.size()), next_message);
  } else {
    EXPECT_EQ(r.end, sized_end::refused);
    ASSERT_LT(r.received, content.size());
    EXPECT_EQ(receive_n(conn, 16), content.substr(r.received, 16));
  }
}

// A sink that refuses bytes gets no more; read_on reads the rest of the length, so that
// the next message is the next reader's; stop leaves the rest where it is.
TEST_P(SizedStream, ARefusingSinkEitherDrainsTheStreamOrStopsAtOnce) {
  constexpr std::size_t length = 3 * mib + 1;
  const std::string content = content_with_markers(length, 9);
  for (const sink_refusal refusal : {sink_refusal::read_on, sink_refusal::stop}) {
    SCOPED_TRACE(refusal == sink_refusal::read_on ? "read on" : "stop");
    std::optional<connected_pair> pair = connect();
    ASSERT_TRUE(pair);
    peer_thread peer(std::move(pair->sender), [&](protocol::connection& conn) {
      conn.send_all(content + std::string(next_message));
    });
    protocol::connection conn = std::move(pair->receiver);
    std::string got;
    const sized_result r = protocol::receive_exact(
        conn, length,
        [&](const char* data, std::size_t n) {
          if (!got.empty()) return false;
          got.assign(data, n);
          return true;
        },
        protocol::stream_pace::gather, refusal);
    EXPECT_FALSE(r.sink_ok);
    EXPECT_EQ(r.bytes, stream_block);
    EXPECT_TRUE(got == content.substr(0, stream_block));
    expect_in_step_after_refusal(conn, r, refusal, content);
  }
}

// Holds the process's file size limit at limit, with SIGXFSZ ignored, so that a write
// past it fails with EFBIG; both are put back when it goes.
class file_size_limit {
 public:
  explicit file_size_limit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    const rlimit lower{limit, before_.rlim_max};
    ok_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
  }
  ~file_size_limit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, old_handler_);
  }
  file_size_limit(const file_size_limit&) = delete;
  file_size_limit& operator=(const file_size_limit&) = delete;
  bool ok() const { return ok_; }

 private:
  rlimit before_{};
  sighandler_t old_handler_ = SIG_DFL;
  bool ok_ = false;
};

// A write into the file that fails is reported with its errno; read_on drains the rest
// of the stream, stop leaves it.
TEST_P(SizedStream, AFailedWriteIsReportedAndTheRestDrainedOrLeft) {
  constexpr std::size_t length = 3 * mib + 1;
  constexpr std::uint64_t size_limit = mib;
  const std::string content = content_with_markers(length, 11);
  struct write_case {
    const char* name;
    std::string target;
    int error;
    std::uint64_t written;
  };
  const write_case cases[] = {
      {"a full device", "/dev/full", ENOSPC, 0},
      {"a file past the size limit", dir / "limited", EFBIG, size_limit},
  };
  for (const write_case& c : cases) {
    for (const sink_refusal refusal : {sink_refusal::read_on, sink_refusal::stop}) {
      SCOPED_TRACE(std::string(c.name) + (refusal == sink_refusal::read_on ? ", read on" : ", stop"));
      std::optional<connected_pair> pair = connect();
      ASSERT_TRUE(pair);
      peer_thread peer(std::move(pair->sender), [&](protocol::connection& conn) {
        conn.send_all(content + std::string(next_message));
      });
      protocol::connection conn = std::move(pair->receiver);
      const unique_fd out = open_file(c.target, O_WRONLY | O_CREAT | O_TRUNC);
      ASSERT_TRUE(out);
      sized_result r;
      {
        const file_size_limit limit(size_limit);
        ASSERT_TRUE(limit.ok());
        r = protocol::receive_exact_to_file(conn, length, out.get(), refusal);
      }
      EXPECT_FALSE(r.sink_ok);
      EXPECT_EQ(r.write_error, c.error) << std::strerror(r.write_error);
      EXPECT_EQ(r.error, 0);
      EXPECT_EQ(r.bytes, c.written);
      if (c.written > 0) {
        EXPECT_TRUE(read_text(c.target) == content.substr(0, c.written));
      }
      expect_in_step_after_refusal(conn, r, refusal, content);
    }
  }
}

// A length past 4 GiB is taken whole: a receiver that cut it to 32 bits would end
// complete after five bytes in place of waiting for the rest.
TEST_P(SizedStream, LengthsPast4GiBAreNotCut) {
  constexpr std::uint64_t length = (std::uint64_t{1} << 32) + 5;
  const std::string sent_part = content_with_markers(10, 13);
  for (const bool to_file : {false, true}) {
    SCOPED_TRACE(to_file ? "into a file" : "into memory");
    std::optional<connected_pair> pair = connect();
    ASSERT_TRUE(pair);
    peer_thread peer(std::move(pair->sender),
                     [&](protocol::connection& conn) { conn.send_all(sent_part); });
    protocol::connection conn = std::move(pair->receiver);
    std::string got;
    const unique_fd out = open_file(dir / "copy", O_WRONLY | O_CREAT | O_TRUNC);
    const sized_result r = to_file ? protocol::receive_exact_to_file(conn, length, out.get())
                                   : protocol::receive_exact(conn, length, append_to(got));
    EXPECT_EQ(r.end, sized_end::closed);
    EXPECT_EQ(r.received, sent_part.size());
  }
}

// A stream in which no byte moves ends at the socket's time limit, as a failure with
// ETIMEDOUT: a receive (by splice too) whose sender sends no more, a send whose receiver
// reads no more.
TEST_P(SizedStream, AStalledPeerEndsTheStreamAtTheTimeLimit) {
  enum class side { receive, receive_to_file, send };
  const std::string content = content_with_markers(16 * mib, 15);
  const unique_fd file = open_file(file_of("source", content));
  for (const side s : {side::receive, side::receive_to_file, side::send}) {
    SCOPED_TRACE(s == side::receive ? "receive" : s == side::receive_to_file ? "receive to a file" : "send");
    std::optional<connected_pair> pair = connect();
    ASSERT_TRUE(pair);
    std::promise<void> done;
    protocol::connection& stalling = s == side::send ? pair->sender : pair->receiver;
    ASSERT_TRUE(base::set_io_timeout(stalling.fd(), 1));
    // The other side stays silent and open until the stalled one has given up, or for
    // thirty seconds (then the stream ends as closed, and the test fails).
    std::future<void> given_up = done.get_future();
    protocol::connection other = std::move(s == side::send ? pair->receiver : pair->sender);
    peer_thread peer(std::move(other), [&](protocol::connection& conn) {
      if (s != side::send) conn.send_all(content.data(), 1000);
      given_up.wait_for(30s);
    });
    protocol::connection conn = std::move(stalling);
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    bool ended_as_failure = false;
    if (s == side::send) {
      const send_result r = protocol::send_file_exact(conn, file.get(), content.size());
      ended_as_failure = r.status == send_status::send_failed;
      error = r.error;
      EXPECT_LT(r.bytes, content.size());
    } else {
      const unique_fd out = open_file(dir / "copy", O_WRONLY | O_CREAT | O_TRUNC);
      std::string got;
      const sized_result r = s == side::receive_to_file
                                 ? protocol::receive_exact_to_file(conn, content.size(), out.get())
                                 : protocol::receive_exact(conn, content.size(), append_to(got));
      ended_as_failure = r.end == sized_end::failed;
      error = r.error;
      EXPECT_EQ(r.received, 1000);
      EXPECT_EQ(r.bytes, 1000);
    }
    const auto took = std::chrono::steady_clock::now() - start;
    done.set_value();
    EXPECT_TRUE(ended_as_failure);
    EXPECT_EQ(error, ETIMEDOUT) << std::strerror(error);
    EXPECT_TRUE(conn.stalled());
    EXPECT_GE(took, 900ms);
    // A send waits its limit once more in each call that moved bytes before it stalled.
    EXPECT_LT(took, s == side::send ? 20s : 9s);
  }
}

INSTANTIATE_TEST_SUITE_P(Channels, SizedStream,
                         ::testing::Values(channel::unix_pair, channel::tcp, channel::tls),
                         channel_name);

// Where a sparse file costs no memory to read: tmpfs gives its holes as the zero page.
std::string sparse_file_dir(const temp_dir& fallback) {
  struct statfs fs{};
  if (::statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && ::access("/dev/shm", W_OK) == 0)
    return "/dev/shm";
  return fallback.path().string();
}

// A file past 4 GiB crosses whole over loopback TCP, straight from the file into the
// socket and from the socket into /dev/null, and its last bytes arrive in place.
TEST(SizedStreamLarge, AFilePast4GiBCrossesWhole) {
  constexpr std::uint64_t length = (std::uint64_t{1} << 32) + 4096 + 3;
  constexpr std::string_view tail{"<EOF>\0end", 9};
  const temp_dir dir;
  const std::string path = sparse_file_dir(dir) + "/fsrv-sized-" + std::to_string(::getpid());
  struct removed {
    std::string path;
    ~removed() { ::unlink(path.c_str()); }
  } const remove_after{path};
  {
    const unique_fd out = open_file(path, O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(out);
    ASSERT_EQ(::pwrite(out.get(), tail.data(), tail.size(), static_cast<off_t>(length - tail.size())),
              static_cast<ssize_t>(tail.size()));
  }
  const unique_fd listener = listen_on(15001);
  ASSERT_TRUE(listener);
  unique_fd client = connect_loopback(15001);
  unique_fd server = accept_within(listener.get(), 5000ms);
  ASSERT_TRUE(client && server);
  static_cast<void>(base::set_io_timeout(client.get(), 10));
  static_cast<void>(base::set_io_timeout(server.get(), 10));
  const unique_fd file = open_file(path);
  send_result sent;
  peer_thread peer(protocol::connection(std::move(server)), [&](protocol::connection& conn) {
    sent = protocol::send_file_exact(conn, file.get(), length);
    conn.send_all(next_message);
  });
  protocol::connection conn(std::move(client));
  const unique_fd null = open_file("/dev/null", O_WRONLY);
  const sized_result most = protocol::receive_exact_to_file(conn, length - tail.size(), null.get());
  EXPECT_EQ(most.end, sized_end::complete);
  EXPECT_EQ(most.bytes, length - tail.size());
  EXPECT_EQ(receive_n(conn, tail.size()), tail);
  EXPECT_EQ(receive_n(conn, next_message.size()), next_message);
  peer.join();
  EXPECT_EQ(sent.status, send_status::ok);
  EXPECT_EQ(sent.bytes, length);
}

}  // namespace

}  // namespace fsrv::test
