// The login checker: the process that alone reads the password file, asked by every
// session over a channel of its own. It answers as the check in the session did, it
// survives whatever a session sends on its channel, it lets no session guess faster than
// a client may, the sessions of the real server never open the password file, and a
// checker that has ended is told to the sessions that needed it and replaced.
#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/descriptor_passing.h"
#include "base/io.h"
#include "protocol/connection.h"
#include "protocol/extended.h"
#include "server/checker_channel.h"
#include "server/login_checker.h"
#include "server/password_file.h"
#include "support/extended_peer.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;
using namespace std::string_literals;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view passwd = "alice secret s\nbob hunter2 u\n";

// A checker started by the test, with its password file in a scratch directory.
struct checker_fixture {
  temp_dir dir;
  std::string path = dir / "passwd";
  std::optional<server::login_checker> checker;

  explicit checker_fixture(unsigned delay = 0, std::string_view content = passwd) {
    write_text(path, content);
    checker = server::login_checker::start({path, delay, 2});
  }
};

// Sends one raw packet on a channel; true when all of it went.
bool send_packet(int fd, std::string_view packet) {
  return ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL) ==
         static_cast<ssize_t>(packet.size());
}

std::string request_packet(std::string_view user, std::string_view password) {
  std::array<char, server::request_packet_capacity> bytes{};
  const std::size_t size = server::encode_request(bytes, user, password);
  return {bytes.data(), size};
}

// The next packet on fd within timeout: its bytes, or nullopt when the peer closed (or
// nothing came).
std::optional<std::string> next_packet(int fd, milliseconds timeout = 5000ms) {
  if (base::wait_ready(fd, POLLIN, std::chrono::steady_clock::now() + timeout) != 1)
    return std::nullopt;
  std::array<char, 64> bytes{};
  const ssize_t got = ::recv(fd, bytes.data(), bytes.size(), MSG_DONTWAIT);
  if (got <= 0) return std::nullopt;
  return std::string(bytes.data(), static_cast<std::size_t>(got));
}

// Whether the checker has closed its end of fd (within five seconds).
bool closed_by_checker(int fd) {
  if (base::wait_ready(fd, POLLIN, std::chrono::steady_clock::now() + 5s) != 1) return false;
  char byte = 0;
  return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

server::credential_check checked(server::login_checker& checker, const char* user,
                                 const char* password) {
  server::channel_checker channel(checker.open_channel(), 5000);
  std::string copy(password);
  return channel.check(user, {copy.data(), copy.size() + 1});
}

}  // namespace

// Through the checker, a check finds what the check of the file in the session found, and
// its trace (a newline for every byte read after the first) is the same.
TEST(LoginChecker, AnswersAsTheCheckOfTheFileDoes) {
  checker_fixture f;
  ASSERT_TRUE(f.checker);
  struct check_case {
    const char* name;
    std::string content;  // nullopt-like: empty name means the file is removed
    const char* user;
    const char* password;
  };
  const check_case cases[] = {
      {"special user", std::string(passwd), "alice", "secret"},
      {"plain user on a later line", std::string(passwd), "bob", "hunter2"},
      {"wrong password", std::string(passwd), "alice", "hunter2"},
      {"unknown user", std::string(passwd), "mallory", "secret"},
      {"a NUL right", "alice secret \0\n"s, "alice", "secret"},
      {"an edit counts from the next check", "alice other u\n", "alice", "other"},
      {"missing file", "", "alice", "secret"},
  };
  for (const check_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty())
      fs::remove(f.path);
    else
      write_text(f.path, c.content);
    const server::credential_check expected = server::verify_user(c.user, c.password, f.path);
    const server::credential_check got = checked(*f.checker, c.user, c.password);
    EXPECT_EQ(got.status, expected.status);
    EXPECT_EQ(got.right, expected.right);
    EXPECT_EQ(got.error, expected.error);
    EXPECT_EQ(got.bytes_after_first, expected.bytes_after_first);
  }
}

// A session may send anything on its channel: whatever no session sends closes that
// channel alone, and the checker answers every other as before.
TEST(LoginChecker, AChannelThatSendsWhatNoSessionSendsIsClosedAndTheOthersGoOn) {
  checker_fixture f;
  ASSERT_TRUE(f.checker);
  const std::string good = request_packet("alice", "secret");
  const std::pair<const char*, std::string> cases[] = {
      {"an empty packet", ""},
      {"one byte", "\x05"},
      {"a user name longer than any", "\x1e\x00"s + std::string(30, 'a')},
      {"a password longer than any", "\x00\x1e"s + std::string(30, 'p')},
      {"fewer bytes than the lengths say", good.substr(0, good.size() - 1)},
      {"more bytes than the lengths say", good + "x"},
      {"a packet far larger than any request", std::string(4096, '\x05')},
      {"a fingerprint request's mark alone", "\xff"},
      {"a fingerprint request for a name longer than any", "\xff\x1e"s + std::string(30, 'a')},
      {"a fingerprint request shorter than its length", "\xff\x05" "alic"},
      {"a fingerprint request longer than its length", "\xff\x05" "alicex"},
  };
  const unique_fd bystander = f.checker->open_channel();
  ASSERT_TRUE(bystander);
  for (const auto& [name, packet] : cases) {
    SCOPED_TRACE(name);
    const unique_fd hostile = f.checker->open_channel();
    ASSERT_TRUE(hostile);
    ASSERT_TRUE(send_packet(hostile.get(), packet));
    EXPECT_TRUE(closed_by_checker(hostile.get()));
    ASSERT_TRUE(send_packet(bystander.get(), good));
    const std::optional<std::string> answer = next_packet(bystander.get());
    ASSERT_TRUE(answer);
    const std::optional<server::credential_check> check = server::decode_answer(*answer);
    ASSERT_TRUE(check);
    EXPECT_EQ(check->granted(), 's');
  }
}

// Descriptors sent along with a request are never taken: the checker holds nothing of
// the session's but its channel.
TEST(LoginChecker, DescriptorsASessionSendsAlongAreNotKept) {
  checker_fixture f;
  ASSERT_TRUE(f.checker);
  const unique_fd channel = f.checker->open_channel();
  ASSERT_TRUE(channel);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK), 0);
  const unique_fd read_end(pipe_ends[0]);
  unique_fd write_end(pipe_ends[1]);
  const std::string packet = request_packet("alice", "secret");
  ASSERT_EQ(base::send_with_descriptor(channel.get(), packet.data(), packet.size(), write_end.get()),
            static_cast<ssize_t>(packet.size()));
  ASSERT_TRUE(next_packet(channel.get()));  // the request has been taken
  write_end.reset();
  // With the test's own copy closed, no writer is left: the pipe reads as ended.
  char byte = 0;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
}

// A channel whose check failed is not read again until the failed-login delay has passed,
// however soon its next request comes, and is closed after its third failed check: a
// session guesses no faster than its client may, whatever it sends.
TEST(LoginChecker, AFailedCheckHoldsTheChannelForTheDelayAndThreeCloseIt) {
  constexpr unsigned delay = 1;
  checker_fixture f(delay);
  ASSERT_TRUE(f.checker);
  const unique_fd channel = f.checker->open_channel();
  ASSERT_TRUE(channel);
  const std::string wrong = request_packet("alice", "guess");
  ASSERT_TRUE(send_packet(channel.get(), wrong));
  ASSERT_TRUE(next_packet(channel.get()));
  for (int guess = 2; guess <= 3; ++guess) {
    SCOPED_TRACE(guess);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(send_packet(channel.get(), wrong));
    ASSERT_TRUE(next_packet(channel.get(), 10s));
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(delay) - 50ms);
  }
  EXPECT_TRUE(closed_by_checker(channel.get()));
  // A successful check holds nothing back.
  const unique_fd other = f.checker->open_channel();
  const std::string right = request_packet("alice", "secret");
  for (int login = 0; login < 3; ++login) {
    ASSERT_TRUE(send_packet(other.get(), right));
    EXPECT_TRUE(next_packet(other.get(), 500ms)) << login;
  }
}

namespace {

std::optional<server::line_fingerprint> fingerprinted(server::login_checker& checker, std::string_view user) {
  server::channel_checker channel(checker.open_channel(), 5000);
  return channel.line_fingerprint_of(user);
}

const server::fingerprint_key some_key = {1, 2, 3};

}  // namespace

// The fingerprint of a user's lines, asked of the checker, is the one the file gives now:
// it follows every change of those lines and of none other, and is there only while a
// line of the user's grants an access right.
TEST(LoginChecker, FingerprintsTheUsersLinesAsTheFileIsNow) {
  temp_dir dir;
  const std::string path = dir / "passwd";
  write_text(path, passwd);
  std::optional<server::login_checker> checker = server::login_checker::start({path, 0, 2, some_key});
  ASSERT_TRUE(checker);
  const std::optional<server::line_fingerprint> alice = fingerprinted(*checker, "alice");
  ASSERT_TRUE(alice);
  struct fingerprint_case {
    const char* name;
    std::string content;  // empty: the file is removed
    const char* user;
    enum { same, other, none } expected;
  };
  const fingerprint_case cases[] = {
      {"unchanged", std::string(passwd), "alice", fingerprint_case::same},
      {"another user's line changed", "alice secret s\nbob other u\n", "alice", fingerprint_case::same},
      {"a line added for another user", std::string(passwd) + "carol x u\n", "alice", fingerprint_case::same},
      {"the lines moved", "bob hunter2 u\nalice secret s\n", "alice", fingerprint_case::same},
      {"the password changed", "alice secreT s\nbob hunter2 u\n", "alice", fingerprint_case::other},
      {"the right changed", "alice secret u\nbob hunter2 u\n", "alice", fingerprint_case::other},
      {"a second line of the user's", std::string(passwd) + "alice other u\n", "alice", fingerprint_case::other},
      {"the last newline gone", "bob hunter2 u\nalice secret s", "alice", fingerprint_case::other},
      {"another user's fingerprint", std::string(passwd), "bob", fingerprint_case::other},
      {"a prefix of the user's name", std::string(passwd), "alic", fingerprint_case::none},
      {"the user's name and more", std::string(passwd), "alicex", fingerprint_case::none},
      {"the account gone", "bob hunter2 u\n", "alice", fingerprint_case::none},
      {"a NUL right", "alice secret \0\n"s, "alice", fingerprint_case::none},
      {"no right", "alice secret\n", "alice", fingerprint_case::none},
      {"a password no check reads", "alice " + std::string(400, 'p') + " s\n", "alice", fingerprint_case::none},
      {"a name longer than any", std::string(passwd), "aliceeeeeeeeeeeeeeeeeeeeeeeeeee", fingerprint_case::none},
      {"the file gone", "", "alice", fingerprint_case::none},
  };
  for (const fingerprint_case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.content.empty())
      fs::remove(path);
    else
      write_text(path, c.content);
    const std::optional<server::line_fingerprint> got = fingerprinted(*checker, c.user);
    // In the process, under the same key, the fingerprint is the same.
    server::file_checker in_process(path, some_key);
    EXPECT_EQ(got, in_process.line_fingerprint_of(c.user));
    switch (c.expected) {
      case fingerprint_case::same: EXPECT_EQ(got, alice); break;
      case fingerprint_case::other: EXPECT_TRUE(got && *got != *alice); break;
      case fingerprint_case::none: EXPECT_FALSE(got); break;
    }
  }
}

// Checkers given the same key agree, as servers sharing a cookie key file must; a
// checker given none takes a random key of its own, which it keeps when it is replaced.
TEST(LoginChecker, FingerprintsAgreeUnderOneKeyOnly) {
  temp_dir dir;
  const std::string path = dir / "passwd";
  write_text(path, passwd);
  std::optional<server::login_checker> one = server::login_checker::start({path, 0, 1, some_key});
  std::optional<server::login_checker> two = server::login_checker::start({path, 0, 1, some_key});
  std::optional<server::login_checker> other =
      server::login_checker::start({path, 0, 1, server::fingerprint_key{4, 5, 6}});
  std::optional<server::login_checker> unkeyed = server::login_checker::start({path, 0, 1});
  ASSERT_TRUE(one && two && other && unkeyed);
  const std::optional<server::line_fingerprint> ours = fingerprinted(*one, "alice");
  ASSERT_TRUE(ours);
  EXPECT_EQ(fingerprinted(*two, "alice"), ours);
  EXPECT_NE(fingerprinted(*other, "alice"), ours);
  const std::optional<server::line_fingerprint> random = fingerprinted(*unkeyed, "alice");
  ASSERT_TRUE(random);
  EXPECT_NE(random, ours);
  // No key is the zero key.
  EXPECT_NE(random, server::file_checker(path, server::fingerprint_key{}).line_fingerprint_of("alice"));
  EXPECT_EQ(fingerprinted(*unkeyed, "alice"), random);
}

// Asking for fingerprints is no password check: however many, for users there or gone,
// they neither close the channel nor hold it back, and the checks after them count as
// before.
TEST(LoginChecker, FingerprintsAreNoFailedChecks) {
  constexpr unsigned delay = 60;
  checker_fixture f(delay);
  ASSERT_TRUE(f.checker);
  server::channel_checker channel(f.checker->open_channel(), 5000);
  for (int asked = 0; asked < 2 * server::max_failed_checks; ++asked) {
    SCOPED_TRACE(asked);
    EXPECT_FALSE(channel.line_fingerprint_of("mallory"));
    EXPECT_TRUE(channel.line_fingerprint_of("alice"));
  }
  std::string password = "secret";
  EXPECT_EQ(channel.check("alice", {password.data(), password.size() + 1}).granted(), 's');
}

namespace {

// The processes that opened path while watched, by PID. Needs CAP_SYS_ADMIN.
class open_watch {
 public:
  explicit open_watch(const std::string& path)
      : fd_(::fanotify_init(FAN_CLASS_NOTIF | FAN_CLOEXEC | FAN_NONBLOCK, O_RDONLY)) {
    if (fd_ && ::fanotify_mark(fd_.get(), FAN_MARK_ADD, FAN_OPEN, AT_FDCWD, path.c_str()) != 0)
      fd_.reset();
  }
  bool ok() const { return fd_.valid(); }

  // The openers seen so far; waits (up to five seconds) until there has been at least one.
  std::vector<pid_t> openers() {
    std::vector<pid_t> pids;
    for (int round = 0; round < 2 && pids.empty(); ++round) {
      if (base::wait_ready(fd_.get(), POLLIN, std::chrono::steady_clock::now() + 5s) != 1) break;
      alignas(fanotify_event_metadata) std::array<char, 4096> events{};
      for (ssize_t got = ::read(fd_.get(), events.data(), events.size()); got > 0;
           got = ::read(fd_.get(), events.data(), events.size())) {
        auto* event = reinterpret_cast<const fanotify_event_metadata*>(events.data());
        for (auto left = static_cast<int>(got); FAN_EVENT_OK(event, left);
             event = FAN_EVENT_NEXT(event, left)) {
          if (event->fd >= 0) ::close(event->fd);
          pids.push_back(event->pid);
        }
      }
    }
    return pids;
  }

 private:
  unique_fd fd_;
};

std::string config_with(std::string_view extra) {
  return "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n" + std::string(extra);
}

}  // namespace

// The processes that parse what clients send never open the password file: every open of
// it comes from the checker, which is neither the server's process nor one of its
// sessions, whether sessions run in the server's process or in their own. Seen from
// outside through fanotify, which names the process of every open.
TEST(LoginChecker, SessionsNeverOpenThePasswordFile) {
  for (const char* clients : {"1", "4"}) {
    SCOPED_TRACE(std::string("MAX_CLIENTS=") + clients);
    running_server server(passwd, 15001, config_with("MAX_CLIENTS="s + clients + "\n"));
    open_watch watch(server.served("passwd"));
    if (!watch.ok()) GTEST_SKIP() << "fanotify needs CAP_SYS_ADMIN: " << std::strerror(errno);
    const unique_fd session = server.connect();
    ASSERT_TRUE(log_in(session.get(), "alice", "secret"));
    std::set<pid_t> serving = {server.process().pid()};
    for (const pid_t child : children_of(server.process().pid())) serving.insert(child);
    const std::vector<pid_t> openers = watch.openers();
    ASSERT_FALSE(openers.empty());
    for (const pid_t pid : openers) EXPECT_EQ(serving.count(pid), 0U) << pid;
  }
}

namespace {

// The login checker of a running server: the process of the server's program in the
// server's directory that is neither the server nor one of its sessions.
std::optional<pid_t> checker_of(running_server& server) {
  const pid_t pid = server.process().pid();
  const std::vector<pid_t> sessions = children_of(pid);
  const fs::path program = fs::canonical(server_binary());
  const fs::path dir = fs::canonical(server.served(""));
  for (const fs::directory_entry& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t candidate = std::stoi(name);
    if (candidate == pid || std::find(sessions.begin(), sessions.end(), candidate) != sessions.end())
      continue;
    std::error_code ec;
    if (fs::read_symlink(entry.path() / "exe", ec) == program && !ec &&
        fs::read_symlink(entry.path() / "cwd", ec) == dir && !ec)
      return candidate;
  }
  return std::nullopt;
}

}  // namespace

// A checker that has ended is noticed: the session that asks it is refused (with the
// internal reason in the extended protocol) and traces why; the next session starts a
// new checker, with a trace line, and logs in.
TEST(LoginChecker, ACheckerThatEndedIsToldAndReplaced) {
  for (const char* clients : {"1", "4"})
    for (const bool extended : {false, true}) {
      SCOPED_TRACE("MAX_CLIENTS="s + clients + (extended ? ", extended" : ", plain"));
      running_server server(passwd, 15001, config_with("MAX_CLIENTS="s + clients + "\n"));
      extended_peer peer{protocol::connection(server.connect())};
      // The session has its channel from the moment its user name is answered.
      ASSERT_EQ(peer.user("alice", extended).raw, extended ? ext_token : suc_reply);
      const std::optional<pid_t> checker = checker_of(server);
      if (!checker) GTEST_SKIP() << "the checker's process cannot be told here";
      ASSERT_EQ(::kill(*checker, SIGKILL), 0);
      ASSERT_TRUE(wait_until_ended(*checker));
      const ext_status refused = peer.password("secret");
      if (extended)
        EXPECT_TRUE(refused.refused(protocol::reason_code::internal)) << refused.raw;
      else
        EXPECT_EQ(refused.raw, err_reply);
      EXPECT_TRUE(wait_for_text(server.trace_path(),
                                "\nNo answer from the login checker...\n\nverify_user failed....\n"));
      ASSERT_TRUE(peer.conn().send_all(quit_request));
      peer.conn().close();
      const unique_fd next = server.connect();
      EXPECT_TRUE(log_in(next.get(), "alice", "secret"));
      EXPECT_NE(server.trace().find("\nThe login checker had ended: starting a new one\n"),
                std::string::npos);
    }
}

// Many clients at once while the checker is not scheduled: its control takes only a few
// channels before it reads again. None of them is refused, each reaches the checker in
// turn, in the order they came, and a session is never started holding one of the
// checker's ends.
TEST(LoginChecker, ChannelsWaitForAControlWithNoRoomAndAllArrive) {
  unique_fd ours;
  unique_fd stand_in;  // the checker's end of the control, read only when the test says
  {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    ours.reset(pair[0]);
    stand_in.reset(pair[1]);
    // As little room as the system allows: a few channels, as a busy machine leaves
    // room for a few hundred before a checker that is not scheduled reads again.
    const int smallest = 1;
    ASSERT_EQ(::setsockopt(ours.get(), SOL_SOCKET, SO_SNDBUF, &smallest, sizeof smallest), 0);
  }
  server::login_checker checker = server::login_checker::over({}, std::move(ours));
  constexpr int clients = 64;
  std::vector<unique_fd> channels;
  for (int i = 0; i < clients; ++i) {
    channels.push_back(checker.open_channel());
    ASSERT_TRUE(channels.back()) << "client " << i;
  }
  ASSERT_TRUE(checker.handing_over());
  std::vector<int> kept_out;
  checker.descriptors(kept_out);
  EXPECT_EQ(kept_out.front(), checker.control_fd());
  EXPECT_GT(kept_out.size(), 1U);  // the ends that wait
  for (int i = 0; i < clients; ++i) {
    char byte = 0;
    unique_fd end;
    ASSERT_EQ(base::wait_ready(stand_in.get(), POLLIN, std::chrono::steady_clock::now() + 5s), 1)
        << "end " << i;
    ASSERT_EQ(base::receive_with_descriptor(stand_in.get(), &byte, 1, end), 1) << "end " << i;
    ASSERT_TRUE(end);
    // The session's request reaches the checker's end it was paired with.
    ASSERT_TRUE(send_packet(channels[static_cast<std::size_t>(i)].get(), std::to_string(i)));
    EXPECT_EQ(next_packet(end.get()), std::to_string(i));
    checker.hand_over();  // as the server's loop does once the control has room
  }
  EXPECT_FALSE(checker.handing_over());
}

}  // namespace fsrv::test
