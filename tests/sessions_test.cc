// Many clients at once and the time limits, over real sockets: sessions in processes of
// their own, limits per server and per address, files that several sessions (and several
// servers) write at the same time, and peers that say nothing, stop reading or stop
// sending.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "protocol/connection.h"
#include "protocol/stream.h"
#include "support/certs.h"
#include "support/file_service.h"
#include "support/harness.h"
#include "support/process_faults.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace fs = std::filesystem;

namespace {

constexpr std::string_view passwd = "alice secret s\nbob hunter2 u\n";

std::string config_with(std::string_view extra, std::uint16_t port = 15001) {
  return "PORT_NO=" + std::to_string(port) + "\nPASSWORD_FILE=passwd\n" + std::string(extra);
}

unique_fd logged_in(std::uint16_t port) {
  unique_fd fd = connect_loopback(port);
  if (!fd || !log_in(fd.get(), "alice", "secret")) return {};
  return fd;
}

bool upload(int fd, std::string_view name, std::string_view content) {
  return send_bytes(fd, file_request('w', name)) && recv_exact(fd, 6) == suc_reply &&
         send_bytes(fd, content) && send_bytes(fd, marker_bytes);
}

// An upload counts as stored once a later request on the same connection is answered.
bool uploaded_and_stored(int fd, std::string_view name, std::string_view content) {
  return upload(fd, name, content) && send_bytes(fd, list_request) &&
         recv_until(fd, marker_bytes).starts_with(suc_reply);
}

// Names in the served directory that are not the files the test put there.
std::vector<std::string> leftovers(const running_server& server,
                                   const std::vector<std::string>& expected) {
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::directory_iterator(server.served(""))) {
    const std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end())
      found.push_back(name);
  }
  return found;
}

// Waits until the server runs exactly count sessions, up to timeout.
bool wait_for_sessions(pid_t server, std::size_t count, milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (children_of(server).size() != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
}

TEST(Sessions, SixteenClientsAtOnceEachMoveTheirOwnFilesByteExact) {
  // All of them may be logging in at once: none is turned away early.
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=32\nMAX_UNAUTHENTICATED=32\n"));
  const std::string shared = plain_content(3 << 20, 99);
  write_text(server.served("shared"), shared);
  constexpr int clients = 16;
  std::vector<std::string> results(clients);
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&, i] { results[i] = [&]() -> std::string {
      const std::string name = "own" + std::to_string(i);
      const std::string content = plain_content((1 << 20) + static_cast<std::size_t>(i) * 4099, i);
      const unique_fd c = logged_in(server.port());
      if (!c) return "no login";
      if (!upload(c.get(), name, content)) return "upload";
      if (download(c.get(), name) != stream_of(content)) return "own file";
      if (download(c.get(), "shared") != stream_of(shared)) return "shared file";
      if (!send_bytes(c.get(), quit_request) || !peer_closed(c.get())) return "quit";
      return "ok";
    }(); });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < clients; ++i) EXPECT_EQ(results[i], "ok") << "client " << i;
  EXPECT_TRUE(wait_for_sessions(server.process().pid(), 0));
}

TEST(Sessions, AtTheLimitTheNextClientWaitsUntilASessionEnds) {
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=2\n"));
  unique_fd first = logged_in(server.port());
  const unique_fd second = logged_in(server.port());
  ASSERT_TRUE(first && second);
  const unique_fd third = server.connect();  // taken by the kernel, not yet by the server
  ASSERT_TRUE(send_bytes(third.get(), user_request("alice")));
  EXPECT_TRUE(nothing_arrives(third.get(), 500ms));
  ASSERT_TRUE(send_bytes(first.get(), quit_request));
  EXPECT_EQ(recv_exact(third.get(), 6), suc_reply);
  ASSERT_TRUE(send_bytes(third.get(), password_request("secret")));
  EXPECT_EQ(recv_exact(third.get(), 6), suc_reply);
}

TEST(Sessions, MoreSessionsFromOneAddressThanAllowedAreRefusedAtOnce) {
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=8\nMAX_PER_ADDRESS=2\n"));
  const unique_fd a = logged_in(server.port());
  const unique_fd b = logged_in(server.port());
  ASSERT_TRUE(a && b);
  const unique_fd refused = server.connect();
  EXPECT_TRUE(peer_closed(refused.get()));
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nRefused 127.0.0.1: 2 sessions from that address already\n"));
  // Another address is served, and so are the two sessions already running.
  const unique_fd other = connect_from("127.0.0.2", server.port());
  ASSERT_TRUE(other);
  EXPECT_TRUE(log_in(other.get(), "bob", "hunter2"));
  for (const unique_fd* c : {&a, &b}) {
    ASSERT_TRUE(send_bytes(c->get(), list_request));
    EXPECT_TRUE(recv_until(c->get(), marker_bytes).starts_with(suc_reply));
  }
}

// On the socket for both families every address counts for itself, whole: ::1 is not
// 127.0.0.1, and an IPv4 client (which that socket sees as ::ffff:127.0.0.1) counts, and is
// named, as its IPv4 address.
TEST(Sessions, TheLimitPerAddressTellsTheAddressesOfBothFamiliesApart) {
  running_server server(passwd, 15001,
                        config_with("BIND_ADDRESS=::\nMAX_CLIENTS=8\nMAX_PER_ADDRESS=1\n"));
  const unique_fd v6 = connect_ip("::1", server.port());
  ASSERT_TRUE(v6 && log_in(v6.get(), "alice", "secret"));
  const unique_fd v4 = connect_ip("127.0.0.1", server.port());
  ASSERT_TRUE(v4 && log_in(v4.get(), "bob", "hunter2"));
  const unique_fd other_v4 = connect_from("127.0.0.2", server.port());
  ASSERT_TRUE(other_v4 && log_in(other_v4.get(), "bob", "hunter2"));
  for (const std::string address : {"::1", "127.0.0.1", "127.0.0.2"})
    EXPECT_NE(server.trace().find("The Client " + address + " is connected...\n"), std::string::npos)
        << server.trace();
  for (const std::string address : {"::1", "127.0.0.1"}) {
    SCOPED_TRACE(address);
    const unique_fd refused = connect_ip(address, server.port());
    EXPECT_TRUE(peer_closed(refused.get()));
    EXPECT_TRUE(wait_for_text(server.trace_path(),
                              "\nRefused " + address + ": 1 sessions from that address already\n"));
  }
  for (const unique_fd* c : {&v6, &v4, &other_v4}) {
    ASSERT_TRUE(send_bytes(c->get(), list_request));
    EXPECT_TRUE(recv_until(c->get(), marker_bytes).starts_with(suc_reply));
  }
}

TEST(Sessions, ConcurrentUploadsOfOneNameLeaveExactlyOneWhole) {
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=16\nMAX_UNAUTHENTICATED=16\n"));
  write_text(server.served("same"), "old");
  constexpr int writers = 8;
  std::vector<std::string> contents;
  for (int i = 0; i < writers; ++i) contents.push_back(plain_content(2 << 20, 100 + i));
  std::vector<int> stored(writers, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i)
    threads.emplace_back([&, i] {
      const unique_fd c = logged_in(server.port());
      stored[i] = c && uploaded_and_stored(c.get(), "same", contents[i]);
    });
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < writers; ++i) EXPECT_TRUE(stored[i]) << "writer " << i;
  const std::string now = read_text(server.served("same"));
  EXPECT_NE(std::find(contents.begin(), contents.end(), now), contents.end())
      << "a mix or a cut file of " << now.size() << " bytes";
  EXPECT_EQ(leftovers(server, {"config", "passwd", "same"}), std::vector<std::string>{});
}

TEST(Sessions, ADownloadDuringAnUploadOfTheSameNameGetsTheOldOrTheNewFileWhole) {
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=4\n"));
  const std::string old_content = plain_content(1 << 20, 1);
  const std::string new_content = plain_content(3 << 20, 2);
  write_text(server.served("doc"), old_content);
  const unique_fd writer = logged_in(server.port());
  const unique_fd reader = logged_in(server.port());
  ASSERT_TRUE(writer && reader);
  ASSERT_TRUE(send_bytes(writer.get(), file_request('w', "doc")));
  ASSERT_EQ(recv_exact(writer.get(), 6), suc_reply);
  ASSERT_TRUE(send_bytes(writer.get(), std::string_view(new_content).substr(0, 1 << 20)));
  EXPECT_EQ(download(reader.get(), "doc"), stream_of(old_content));
  ASSERT_TRUE(send_bytes(writer.get(), std::string_view(new_content).substr(1 << 20)));
  ASSERT_TRUE(send_bytes(writer.get(), marker_bytes));
  ASSERT_TRUE(send_bytes(writer.get(), list_request));
  ASSERT_TRUE(recv_until(writer.get(), marker_bytes).starts_with(suc_reply));
  EXPECT_EQ(download(reader.get(), "doc"), stream_of(new_content));
}

TEST(Sessions, AKilledSessionLeavesTheOldFileWholeAndNothingBehind) {
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=4\n"));
  const std::string old_content = plain_content(1 << 20, 5);
  write_text(server.served("keep"), old_content);
  const unique_fd c = logged_in(server.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(send_bytes(c.get(), file_request('w', "keep")));
  ASSERT_EQ(recv_exact(c.get(), 6), suc_reply);
  ASSERT_TRUE(send_bytes(c.get(), plain_content(2 << 20, 6)));
  ASSERT_TRUE(wait_for_sessions(server.process().pid(), 1));
  const pid_t session = children_of(server.process().pid()).front();
  ASSERT_EQ(::kill(session, SIGKILL), 0);
  EXPECT_TRUE(peer_closed(c.get()));
  EXPECT_TRUE(wait_for_sessions(server.process().pid(), 0));
  EXPECT_EQ(read_text(server.served("keep")), old_content);
  EXPECT_EQ(leftovers(server, {"config", "passwd", "keep"}), std::vector<std::string>{});
  const unique_fd next = logged_in(server.port());
  ASSERT_TRUE(next);
  EXPECT_EQ(download(next.get(), "keep"), stream_of(old_content));
}

// A second server on the same directory, through a mount namespace of its own in which
// another configuration (another port) stands at "config".
TEST(Sessions, TwoServersOnOneDirectoryShareItsFilesSafely) {
  running_server first(passwd, 15001, config_with("MAX_CLIENTS=8\n"));
  const std::string other_config = first.dir() / "other-config";
  write_text(other_config, config_with("MAX_CLIENTS=8\n", 15002));
  child_process second({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                        "mount --bind \"$0\" config && exec \"$1\"", other_config, server_binary()},
                       first.served(""), first.dir() / "second.log", first.dir() / "second.err");
  if (!wait_for_text(first.dir() / "second.log", "Waiting for a new conection....\n", second, 3000ms))
    GTEST_SKIP() << "no mount namespace here: " << read_text(first.dir() / "second.err");
  const std::string a = plain_content(2 << 20, 7);
  const std::string b = plain_content(2 << 20, 8);
  const unique_fd one = logged_in(15001);
  const unique_fd two = logged_in(15002);
  ASSERT_TRUE(one && two);
  std::thread t1([&] { EXPECT_TRUE(uploaded_and_stored(one.get(), "both", a)); });
  std::thread t2([&] { EXPECT_TRUE(uploaded_and_stored(two.get(), "both", b)); });
  t1.join();
  t2.join();
  const std::string now = read_text(first.served("both"));
  EXPECT_TRUE(now == a || now == b) << now.size();
  EXPECT_EQ(download(one.get(), "both"), stream_of(now));
  EXPECT_EQ(download(two.get(), "both"), stream_of(now));
  EXPECT_EQ(leftovers(first, {"config", "passwd", "both"}), std::vector<std::string>{});
}

// A server started with SIGHUP ignored (nohup) goes on through one, sessions and all.
TEST(Sessions, AnIgnoredHangUpStaysIgnored) {
  temp_dir dir;
  std::filesystem::create_directory(dir / "served");
  write_text(dir / "served/config", config_with("MAX_CLIENTS=4\n"));
  write_text(dir / "served/passwd", passwd);
  child_process server({"/bin/sh", "-c", "trap '' HUP; exec \"$0\"", server_binary()},
                       dir / "served", dir / "trace.log", dir / "stderr.log");
  ASSERT_TRUE(wait_for_text(dir / "trace.log", "Waiting for a new conection....\n", server));
  const unique_fd session = logged_in(15001);
  ASSERT_TRUE(session);
  ASSERT_TRUE(wait_for_sessions(server.pid(), 1));
  ASSERT_EQ(::kill(server.pid(), SIGHUP), 0);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(server.running());
  ASSERT_TRUE(send_bytes(session.get(), list_request));
  EXPECT_TRUE(recv_until(session.get(), marker_bytes).starts_with(suc_reply));
  EXPECT_TRUE(logged_in(15001));
}

TEST(Sessions, TheListenerStaysFlatOverAThousandSessions) {
  running_server server(passwd, 15001, config_with("MAX_CLIENTS=16\nMAX_UNAUTHENTICATED=16\n"));
  const pid_t pid = server.process().pid();
  auto cycle = [&] {
    const unique_fd c = logged_in(server.port());
    return c && send_bytes(c.get(), quit_request) && peer_closed(c.get());
  };
  ASSERT_TRUE(cycle());  // the first session sets up what the listener keeps
  ASSERT_TRUE(wait_for_sessions(pid, 0));
  if (!may_inspect(pid))
    GTEST_SKIP() << "the server is not dumpable: only root may count its descriptors";
  const std::size_t descriptors = open_descriptors(pid);
  const long memory = resident_kib(pid);
  constexpr int workers = 8;
  std::vector<int> done(workers, 0);
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 1000 / workers && cycle(); ++i) ++done[w];
    });
  for (std::thread& t : threads) t.join();
  for (int w = 0; w < workers; ++w) EXPECT_EQ(done[w], 1000 / workers) << "worker " << w;
  ASSERT_TRUE(wait_for_sessions(pid, 0));
  EXPECT_EQ(open_descriptors(pid), descriptors);
  // A few pages may come and go; a leak of anything per session would show as hundreds.
  EXPECT_LE(resident_kib(pid), memory + 64);
}

// How a test reaches the server: plainly, or over TLS with an authority of its own.
enum class wire { plain, tls };

std::string wire_name(wire w) { return w == wire::plain ? "plain" : "TLS"; }

struct wire_setup {
  temp_dir keys;
  test_pki pki{keys};
  bool ok = pki.ok() && pki.issue("server", "127.0.0.1");

  std::string config(wire w) const {
    if (w == wire::plain) return {};
    return pki.settings("server");
  }
  std::optional<protocol::connection> connect(wire w) const {
    if (w == wire::plain) {
      protocol::connection conn(connect_loopback(15001));
      if (!conn.open() || !base::tune_connection(conn.fd())) return std::nullopt;
      return conn;
    }
    std::string reason;
    return tls_connect(pki.ca(), reason);
  }
};

// Whether the peer has closed: the next receive ends the stream.
bool closed_by_peer(protocol::connection& conn) {
  char byte = 0;
  return conn.receive(&byte, 1) == 0;
}

// A session whose connection has ended does not count against MAX_PER_ADDRESS, whether
// its process has been collected yet or not: a client that quits, sees the server close
// and comes back at once is served every time, plainly and over TLS (where the session's
// goodbye reaches the client before the socket closes).
TEST(Sessions, AClientThatQuitsAndComesBackAtOnceIsNeverRefused) {
  const wire_setup setup;
  ASSERT_TRUE(setup.ok);
  for (const wire w : {wire::plain, wire::tls}) {
    SCOPED_TRACE(wire_name(w));
    running_server server(passwd, 15001,
                          config_with("MAX_CLIENTS=4\nMAX_PER_ADDRESS=1\n" + setup.config(w)));
    constexpr int cycles = 500;
    int served = 0;
    for (; served < cycles; ++served) {
      std::optional<protocol::connection> conn = setup.connect(w);
      // A refused client is closed at once: no "<SUC>" for its user name.
      if (!conn || !accepted(*conn, user_request("alice")) || !conn->send_all(quit_request) ||
          !closed_by_peer(*conn))
        break;
    }
    EXPECT_EQ(served, cycles);
    EXPECT_EQ(server.trace().find("\nRefused "), std::string::npos);
  }
}

// The password (here checked against a SHA-512 crypt(3) hash, so that the password file
// holds no copy) is wiped from every buffer it passed through once it has been checked:
// the receive buffer, the connection's read-ahead and the TLS library's record, also
// when 'u' and 'p' come in one send with more behind them, whether sessions run in
// processes of their own or the server serves one client at a time itself.
TEST(Sessions, NoCopyOfThePasswordOutlivesItsCheck) {
  const wire_setup setup;
  ASSERT_TRUE(setup.ok);
  const std::string password = "Unforgettable-Sesame-9271";
  const std::string hashed =
      "alice $6$fsrvmemscan$sBW9P.wKfEcHw8wJtIiyFYchIRI2rXom1B92rbiOhuZ3em55k9dqk1GDFWoAtkY3gUF"
      "qs.iP0agfUKdg6mq5q1 s\n";
  // Any piece of it left behind is a fault: a later request may overwrite its start.
  const std::string needle = password.substr(9);
  const std::string login = user_request("alice") + password_request(password);
  struct sending {
    const char* name;
    std::string first;   // one send: the 'u' and 'p' requests, and what follows them
    std::string second;  // sent once both are answered
  };
  const sending sendings[] = {
      {"u and p in one send, then a listing", login, std::string(list_request)},
      {"u, p and a listing in one send", login + std::string(list_request), ""},
  };
  for (const wire w : {wire::plain, wire::tls})
    for (const char* clients : {"1", "4"})
      for (const sending& s : sendings) {
        SCOPED_TRACE(wire_name(w) + ", MAX_CLIENTS=" + clients + ": " + s.name);
        running_server server(hashed, 15001,
                              config_with("MAX_CLIENTS=" + std::string(clients) + "\n" +
                                          setup.config(w)));
        std::optional<protocol::connection> conn = setup.connect(w);
        ASSERT_TRUE(conn);
        ASSERT_TRUE(conn->send_all(s.first));
        for (int reply = 0; reply < 2; ++reply)
          ASSERT_EQ(conn->read_reply().kind, protocol::reply_kind::suc) << reply;
        ASSERT_TRUE(conn->send_all(s.second));
        // The listing's end: the session has served every request it was sent.
        ASSERT_EQ(conn->read_reply().kind, protocol::reply_kind::suc);
        ASSERT_TRUE(
            protocol::receive_stream(*conn, [](const char*, std::size_t) { return true; })
                .complete());
        pid_t serving = server.process().pid();
        if (std::string_view(clients) != "1") {
          ASSERT_TRUE(wait_for_sessions(serving, 1));
          serving = children_of(serving).front();
        }
        const std::optional<bool> holds = memory_holds(serving, needle);
        if (!holds) GTEST_SKIP() << "the memory of the server's processes cannot be read here";
        EXPECT_FALSE(*holds);
      }
}

// The processes that serve sessions cannot dump core nor be traced or read by their own
// user: with MAX_CLIENTS=1 the server's own, with more each session's (and the server's,
// which holds the TLS key). Seen from outside: the files of such a process's /proc entry
// belong to root.
TEST(Sessions, TheProcessesThatServeSessionsCannotBeDumpedNorRead) {
  for (const char* clients : {"1", "4"}) {
    SCOPED_TRACE(std::string("MAX_CLIENTS=") + clients);
    temp_dir dir;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
    fs::create_directory(dir / "served");
    write_text(dir / "served/config", config_with("MAX_CLIENTS=" + std::string(clients) + "\n"));
    write_text(dir / "served/passwd", passwd);
    child_process server(
        [] {
          if (!become_ordinary_user()) return 126;
          ::execl(server_binary().c_str(), server_binary().c_str(), nullptr);
          return 127;
        },
        dir / "served", dir / "trace.log", dir / "stderr.log");
    ASSERT_TRUE(wait_for_text(dir / "trace.log", "Waiting for a new conection....\n", server))
        << read_text(dir / "stderr.log");
    const unique_fd session = logged_in(15001);
    ASSERT_TRUE(session);
    std::vector<pid_t> serving = {server.pid()};
    if (std::string_view(clients) != "1") {
      ASSERT_TRUE(wait_for_sessions(server.pid(), 1));
      serving.push_back(children_of(server.pid()).front());
    }
    for (const pid_t pid : serving) EXPECT_TRUE(not_dumpable(pid, ordinary_user())) << pid;
  }
}

// The time limits: each closes the connection with one trace line, and the server goes on
// with the next client as after a quit (here one client at a time, the next one queued).
TEST(TimeLimits, ASilentOrHalfLoggedInClientIsClosedAfterTheLoginLimit) {
  running_server server(passwd, 15001, config_with("LOGIN_TIMEOUT=1\nIDLE_TIMEOUT=0\n"));
  const unique_fd silent = server.connect();
  const unique_fd queued = server.connect();
  ASSERT_TRUE(send_bytes(queued.get(), user_request("alice")));
  EXPECT_TRUE(peer_closed(silent.get()));
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nClosing the connection: not logged in within 1 seconds\n"));
  // The queued client gave its name at once but never its password.
  EXPECT_EQ(recv_exact(queued.get(), 6), suc_reply);
  EXPECT_TRUE(peer_closed(queued.get()));
  // A client that logs in in time is not held to the limit afterwards.
  const unique_fd prompt = logged_in(server.port());
  ASSERT_TRUE(prompt);
  EXPECT_TRUE(nothing_arrives(prompt.get(), 1500ms));
  ASSERT_TRUE(send_bytes(prompt.get(), list_request));
  EXPECT_TRUE(recv_until(prompt.get(), marker_bytes).starts_with(suc_reply));
}

TEST(TimeLimits, AnIdleClientIsClosedWhileOneThatKeepsAskingStays) {
  running_server server(passwd, 15001, config_with("IDLE_TIMEOUT=2\nMAX_CLIENTS=4\n"));
  const unique_fd busy = logged_in(server.port());
  const unique_fd idle = logged_in(server.port());
  ASSERT_TRUE(busy && idle);
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(send_bytes(busy.get(), list_request));
    ASSERT_TRUE(recv_until(busy.get(), marker_bytes).starts_with(suc_reply)) << i;
  }
  EXPECT_TRUE(peer_closed(idle.get(), 100ms));
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nClosing the connection: no request for 2 seconds\n"));
  EXPECT_TRUE(peer_closed(busy.get()));
}

TEST(TimeLimits, AClientThatStopsReadingADownloadIsClosed) {
  running_server server(passwd, 15001, config_with("STALL_TIMEOUT=1\n"));
  fs::resize_file((write_text(server.served("big"), ""), server.served("big")), 64 << 20);
  {
    const unique_fd c = logged_in(server.port());
    ASSERT_TRUE(c);
    ASSERT_TRUE(send_bytes(c.get(), file_request('r', "big")));
    EXPECT_TRUE(wait_for_text(server.trace_path(),
                              "\nClosing the connection: no byte moved for 1 seconds\n"));
  }
  const unique_fd next = logged_in(server.port());
  ASSERT_TRUE(next);
  ASSERT_TRUE(send_bytes(next.get(), list_request));
  EXPECT_TRUE(recv_until(next.get(), marker_bytes).starts_with(suc_reply));
}

TEST(TimeLimits, AClientThatStopsSendingAnUploadIsClosedAndTheOldFileKept) {
  running_server server(passwd, 15001, config_with("STALL_TIMEOUT=1\n"));
  write_text(server.served("keep"), "old");
  const unique_fd c = logged_in(server.port());
  ASSERT_TRUE(c);
  ASSERT_TRUE(send_bytes(c.get(), file_request('w', "keep")));
  ASSERT_EQ(recv_exact(c.get(), 6), suc_reply);
  ASSERT_TRUE(send_bytes(c.get(), plain_content(1 << 20, 3)));
  EXPECT_TRUE(peer_closed(c.get()));
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nClosing the connection: no byte moved for 1 seconds\n"));
  EXPECT_EQ(read_text(server.served("keep")), "old");
  EXPECT_EQ(leftovers(server, {"config", "passwd", "keep"}), std::vector<std::string>{});
  const unique_fd next = logged_in(server.port());
  ASSERT_TRUE(next);
  EXPECT_EQ(download(next.get(), "keep"), stream_of("old"));
}

}  // namespace

}  // namespace fsrv::test
