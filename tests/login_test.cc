/*
 * Checks how the server decides a login, first by calling the password check directly and then
 * over a connection. One table of password files feeds both levels: each row is put on disk,
 * checked, and compared with the granted right and the text left in the trace. The wire tests add
 * what only a conversation shows: the order of 'u' and 'p' requests, requests cut into pieces, the
 * limit of three failed checks, and what is forgotten between checks and clients. The last two
 * tests run a session in a thread over a socket pair, to see it end when its replies cannot be
 * delivered.
 */
#include <crypt.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/connection.h"
#include "server/login.h"
#include "server/session.h"
#include "support/captured_trace.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A password in crypt(3) form with a fresh salt, as mkpasswd writes it.
std::string hashed(const char* prefix, const char* password) {
  // With no random bytes passed in, the library draws them itself, and a count of 0 takes the
  // default cost of the method. A failure comes back as ordinary text instead of stopping the
  // test: the table row then holds "gensalt" as its password field, so the row that expects a
  // login fails visibly.
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(prefix, 0, nullptr, 0, salt, sizeof salt)) return "gensalt failed";
  // crypt_data is tens of kilobytes, hence the heap. The hash points into it, but the returned
  // string is built from the hash before the buffer is freed.
  const auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password, salt, data.get(), sizeof *data);
  return hash ? hash : "crypt failed";
}

// The right is appended as a character, so access_line('\0') holds a real NUL byte between the
// blank and the newline; the row with a NUL right depends on that.
std::string access_line(char right) {
  return "\nAccess Right for the User - "s + right + "\n";
}
const std::string read_failed = " Read Failed.... ";
const std::string open_failed = "\nOpening of passwd file failed...\n";
const std::string not_regular = "\nRefused the passwd file: not a regular file...\n";

// A FIFO would hold the check up in its open for ever, and /dev/zero in its reading.
enum class file_kind { text, directory, fifo, endless_device, missing };

// One row serves both the direct test and the wire test. The passwd text is written only for the
// kind text, so the rows for other kinds leave it empty.
struct credential_case {
  std::string name;
  std::string passwd;
  std::string user;
  std::string password;
  char right;  // the access right server::verify_user grants; 0 for none
  // The direct test wants this as the very end of the trace. The wire test only looks for it
  // somewhere, because the server prints its verdict after it.
  std::string trace_end;
  file_kind kind = file_kind::text;
};

// The rows fix how a line is split: single spaces end the name and the password, and the one
// character after that is the right. So "alice  u" is alice with an empty password and right 'u',
// while "alice pw7  s" grants the right ' ', the second space. Texts with a NUL inside need the s
// suffix, since a plain literal would end at the NUL.
std::vector<credential_case> credential_cases() {
  const std::string yes = hashed("$y$", "Right-1");
  const std::string sha = hashed("$6$", "Right-2");
  // Fields of 31 characters are the longest that still match. The rows with one character more are
  // refused, whether the password is given cut to 31 or whole.
  const std::string a31(31, 'a');
  const std::string x31(31, 'x');
  return {
      {"plain entry", "alice pw7 u\n", "alice", "pw7", 'u', access_line('u')},
      {"wrong password", "alice pw7 u\n", "alice", "pw8", 0, read_failed},
      {"password case", "alice pw7 u\n", "alice", "PW7", 0, read_failed},
      {"user name case", "alice pw7 u\n", "Alice", "pw7", 0, read_failed},
      {"shorter password", "alice pw7 u\n", "alice", "pw", 0, read_failed},
      {"longer password", "alice pw7 u\n", "alice", "pw77", 0, read_failed},
      {"later line", "bob pw7 u\nalice pw7 s\n", "alice", "pw7", 's', access_line('s')},
      {"short line before", "bob pw7\nalice pw7 s\n", "alice", "pw7", 's', access_line('s')},
      {"first right wins", "alice pw7 u\nalice pw7 s\n", "alice", "pw7", 'u', access_line('u')},
      {"space at line start", " pw7 u\n", "", "pw7", 'u', access_line('u')},
      {"space at line start, named", " alice pw7 u\n", "alice", "pw7", 0, read_failed},
      {"two spaces after name", "alice  u\n", "alice", "", 'u', access_line('u')},
      {"two spaces after password", "alice pw7  s\n", "alice", "pw7", ' ', access_line(' ')},
      {"s followed by text", "admin pw7 superuser\n", "admin", "pw7", 's', access_line('s')},
      {"no trailing newline", "alice pw7 u", "alice", "pw7", 'u', access_line('u')},
      {"empty file", "", "alice", "pw7", 0, read_failed},
      {"line without right, then one with", "alice pw7 \nalice pw7 s\n", "alice", "pw7", 's',
       access_line('s')},
      {"NUL right ends the check", "alice pw7 \0\nalice pw7 s\n"s, "alice", "pw7", 0,
       access_line('\0')},
      {"31-character fields", a31 + " " + x31 + " u\n", a31, x31, 'u', access_line('u')},
      {"user name field past 31", a31 + "a pw7 u\n", a31, "pw7", 0, read_failed},
      {"plain password field past 31", "alice " + x31 + "x u\n", "alice", x31, 0, read_failed},
      {"plain password field past 31, given whole", "alice " + x31 + "x u\n", "alice", x31 + "x",
       0, read_failed},
      {"NUL inside the password field", "alice pw7\0 u\n"s, "alice", "pw7", 0, read_failed},
      {"plain text starting with $", "carol $money u\n", "carol", "$money", 'u', access_line('u')},
      {"malformed crypt field", "carol $y$broken u\n", "carol", "$y$broken", 0, read_failed},
      {"yescrypt, right password", "dave " + yes + " u\n", "dave", "Right-1", 'u',
       access_line('u')},
      {"yescrypt, wrong password", "dave " + yes + " u\n", "dave", "Right-2", 0, read_failed},
      {"yescrypt, the hash itself", "dave " + yes + " u\n", "dave", yes, 0, read_failed},
      {"SHA-512, right password", "erin " + sha + " s\n", "erin", "Right-2", 's',
       access_line('s')},
      {"SHA-512, wrong password", "erin " + sha + " s\n", "erin", "right-2", 0, read_failed},
      {"a directory", "", "alice", "pw7", 0, not_regular, file_kind::directory},
      {"a FIFO", "", "alice", "pw7", 0, not_regular, file_kind::fifo},
      {"/dev/zero", "", "alice", "pw7", 0, not_regular, file_kind::endless_device},
      {"missing file", "", "alice", "pw7", 0, open_failed, file_kind::missing},
  };
}

// The file kinds share one path, so whatever the previous row left there has to go first: writing
// text over a leftover FIFO would block, and over the link would write to the device. remove_all
// deletes the link itself, not its target. For the kind missing no branch applies, and the path
// stays empty.
void place_password_file(const std::string& path, const credential_case& c) {
  fs::remove_all(path);
  if (c.kind == file_kind::text) write_text(path, c.passwd);
  if (c.kind == file_kind::directory) fs::create_directory(path);
  if (c.kind == file_kind::fifo) {
    // A fatal assertion needs a void function and leaves only this helper; the calling test goes
    // on with its row.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  if (c.kind == file_kind::endless_device) fs::create_symlink("/dev/zero", path);
}

TEST(VerifyUser, TableOfPasswordFiles) {
  temp_dir dir;
  const std::string path = dir / "passwd";
  for (const credential_case& c : credential_cases()) {
    SCOPED_TRACE(c.name);
    place_password_file(path, c);
    // A new capture for each row, so that the end of the trace can only come from this row's
    // check.
    captured_trace trace;
    const server::credential_check check =
        server::verify_user(c.user.c_str(), c.password.c_str(), path);
    // A right of 0 stands for two outcomes: no line matched, or the matching line has NUL as its
    // right. The second still prints an access line but grants nothing, and the later line with
    // 's' is not reached.
    EXPECT_EQ(check.granted(), c.right);
    server::trace_check(check, path);
    EXPECT_TRUE(trace.text().ends_with(c.trace_end)) << trace.text();
  }
}

// A password file that cannot serve is named on the error output, both at start (the
// server goes on: the file may be put in place later) and at every failed check.
TEST(VerifyUser, APasswordFileThatCannotServeIsNamed) {
  temp_dir dir;
  const std::string path = dir / "passwd";
  const std::pair<file_kind, std::string> cases[] = {
      {file_kind::missing, "open: " + path + ": No such file or directory\n"},
      {file_kind::directory,
       "password file " + path + ": not a regular file; every login fails until it is one\n"},
      {file_kind::text, ""},
  };
  for (const auto& [kind, errors] : cases) {
    SCOPED_TRACE(errors);
    // Only the kind and, for text, the file's contents matter here; the other members just fill
    // the row.
    place_password_file(path, {"", "alice pw u\n", "alice", "pw", 0, "", kind});
    captured_trace trace;
    server::check_password_file(path);
    EXPECT_EQ(trace.errors(), errors);
    // The start check reports on the error output alone and adds nothing to the ordinary trace,
    // not even for a usable file.
    EXPECT_EQ(trace.text(), "");
  }
  // Now the check made at a login, on a path that was never created: the open error appears once,
  // naming the path.
  captured_trace trace;
  server::trace_check(server::verify_user("alice", "pw", dir / "nothing"), dir / "nothing");
  EXPECT_EQ(trace.errors(), "open: " + (dir / "nothing") + ": No such file or directory\n");
}

// The ten bytes of "alice pw u" give nine newlines and the five of "ab c\n" give four, before the
// result's own text. An empty file gives none.
TEST(VerifyUser, PrintsANewlineForEveryByteAfterTheFirst) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice pw u", std::string(9, '\n') + access_line('u')},
      {"ab c\n", std::string(4, '\n') + read_failed},
      {"", read_failed},
  };
  temp_dir dir;
  for (const auto& [passwd, expected] : cases) {
    write_text(dir / "passwd", passwd);
    captured_trace trace;
    server::trace_check(server::verify_user("alice", "pw", dir / "passwd"), dir / "passwd");
    EXPECT_EQ(trace.text(), expected) << passwd;
  }
}

// Sends one request and returns its six-byte reply.
std::string exchange(int fd, const std::string& request) {
  // The error text is longer than six bytes, so it can equal no reply and shows up in the caller's
  // comparison.
  if (!send_bytes(fd, request)) return "send failed";
  return recv_exact(fd, 6);
}

// A 'u' or 'p' request whose byte 1 is NUL, as the client pads it.
std::string bare(char letter) { return letter + std::string(49, '\0'); }

// Ends a session from the client's side and expects the server to close in turn. Tests that read
// the trace afterwards use this to have the session's last output in it.
void quit(int fd) {
  send_bytes(fd, quit_request);
  EXPECT_TRUE(peer_closed(fd));
}

TEST(LoginOverTheWire, TableOfPasswordFiles) {
  running_server server;
  for (const credential_case& c : credential_cases()) {
    // A request carries at most 29 characters while a file field holds 31, so the 31-character
    // rows and the one that sends a whole hash can only be tested directly.
    if (c.user.size() > 29 || c.password.size() > 29) continue;  // refused at 'u'/'p'
    SCOPED_TRACE(c.name);
    place_password_file(server.served("passwd"), c);
    // The server's trace keeps growing over all connections. Noting its length before connecting
    // keeps an earlier row's output from satisfying this row.
    const std::size_t before = server.trace().size();
    base::unique_fd conn = server.connect();
    // A name is accepted whatever the file says; whether the user exists shows only in the reply
    // to the password.
    EXPECT_EQ(exchange(conn.get(), user_request(c.user)), suc_reply);
    EXPECT_EQ(exchange(conn.get(), password_request(c.password)), c.right ? suc_reply : err_reply);
    const std::string trace = server.trace().substr(before);
    EXPECT_NE(trace.find(c.trace_end), std::string::npos) << trace;
    EXPECT_NE(trace.find(c.right ? "\nverify_user verified....\n" : "\nverify_user failed....\n"),
              std::string::npos);
    quit(conn.get());
  }
}

TEST(LoginOverTheWire, TraceOfALoginIsExact) {
  running_server server("alice pw u");
  const std::size_t before = server.trace().size();
  base::unique_fd conn = server.connect();
  ASSERT_TRUE(log_in(conn.get(), "alice", "pw"));
  // The expected text ends with the server's wait for a third request, which may be printed after
  // the reply to 'p' has arrived. Quitting first makes sure it is there.
  quit(conn.get());
  EXPECT_NE(server.trace().find("The Client 127.0.0.1 is connected...\n"
                                "server - before recv \nMessage recieved: u alice\n"
                                "server - before recv \nMessage recieved: p\n"
                                "\ncalling verify_user....\n" +
                                std::string(9, '\n') + access_line('u') +
                                "\nverify_user verified....\nserver - before recv \n",
                                before),
            std::string::npos)
      << server.trace();
}

// One conversation on a connection of its own, with text that must turn up in its trace. No row
// has more than two refusals, which keeps it below the three failed checks that close a
// connection.
struct order_case {
  const char* name;
  std::vector<std::pair<std::string, std::string_view>> steps;  // request, reply
  std::string trace_fragment;
};

// The rule behind the rows: 'u' is accepted until a name is set, 'p' only while one is waiting,
// and a failed or overlong 'p' makes a new 'u' necessary. After a login both are refused. A
// refused request leaves the connection usable, as the steps after it show.
TEST(LoginOverTheWire, StateMachineOrders) {
  // Every password holds "Zq8", which must never reach the trace.
  const std::string n29(29, 'n');
  // Three characters and 26 more make 29, the longest password a request may carry.
  const std::string p29 = "Zq8" + std::string(26, 'p');
  running_server server("alice Zq8pw u\n" + n29 + " " + p29 + " s\n");
  const auto u = [](const std::string& name) { return user_request(name); };
  const auto p = [](const std::string& password) { return password_request(password); };
  const std::string not_now_u = "Cant supply username at this point....";
  const std::string not_now_p = "Password Mismatch OR Cant supply Password at this point....";
  const std::string verified = "\nverify_user verified....\n";
  const order_case cases[] = {
      {"p before u", {{p("Zq8pw"), err_reply}}, not_now_p},
      {"second u", {{u("alice"), suc_reply}, {u("alice"), err_reply}}, not_now_u},
      {"second p after login",
       {{u("alice"), suc_reply}, {p("Zq8pw"), suc_reply}, {p("Zq8pw"), err_reply}},
       not_now_p},
      {"u after login",
       {{u("alice"), suc_reply}, {p("Zq8pw"), suc_reply}, {u("alice"), err_reply}},
       not_now_u},
      {"u again after a failed p",
       {{u("alice"), suc_reply}, {p("Zq8bad"), err_reply}, {u("alice"), suc_reply},
        {p("Zq8pw"), suc_reply}},
       verified},
      {"p again after a failed p needs u first",
       {{u("alice"), suc_reply}, {p("Zq8bad"), err_reply}, {p("Zq8pw"), err_reply}},
       not_now_p},
      {"unknown user is refused only at p",
       {{u("nobody"), suc_reply}, {p("Zq8pw"), err_reply}},
       "\nverify_user failed....\n"},
      {"u with byte 1 NUL keeps the name",
       {{u("alice"), suc_reply}, {p("Zq8bad"), err_reply}, {bare('u'), suc_reply},
        {p("Zq8pw"), suc_reply}},
       verified},
      {"u with nothing after its space gives the empty name",
       {{u(""), suc_reply}, {p("Zq8pw"), err_reply}},
       "\nverify_user failed....\n"},
      {"29 characters fit", {{u(n29), suc_reply}, {p(p29), suc_reply}}, verified},
      {"30-character user name is refused, not cut",
       {{u(n29 + "n"), err_reply}, {u("alice"), suc_reply}},
       "\nUser name longer than 29 characters....\n"},
      {"30-character password is refused, not cut, and login starts again",
       {{u(n29), suc_reply}, {p(p29 + "p"), err_reply}, {p(p29), err_reply},
        {u(n29), suc_reply}, {p(p29), suc_reply}},
       "\nPassword longer than 29 characters....\n"},
  };
  for (const order_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = server.trace().size();
    base::unique_fd conn = server.connect();
    for (const auto& [request, reply] : c.steps) EXPECT_EQ(exchange(conn.get(), request), reply);
    quit(conn.get());
    const std::string trace = server.trace().substr(before);
    EXPECT_NE(trace.find(c.trace_fragment), std::string::npos) << trace;
  }
  // Searches the whole trace, so it covers the right, wrong, misplaced and overlong passwords of
  // all rows at once.
  EXPECT_EQ(server.trace().find("Zq8"), std::string::npos);
}

// 'u' and 'p' are 50 bytes however they come: cut at every byte boundary, and one byte at a
// time, each is one request, and no byte of the password reaches the trace.
TEST(LoginOverTheWire, RequestsCutAnywhereAreOneRequestAndThePasswordStaysOut) {
  // None of these letters is in a fixed text of a login's trace.
  const std::string password = "ZQXJKZQXJK";
  running_server server("alice " + password + " u\n");
  std::vector<std::vector<std::size_t>> cut_sets;  // where the request is cut
  // Cuts at 1 to 49 split the 50 bytes into two non-empty parts, for example 7 and 43. With the
  // set that holds all 49 cuts, 50 connections are made.
  for (std::size_t at = 1; at < 50; ++at) cut_sets.push_back({at});
  std::vector<std::size_t> every_byte;
  for (std::size_t at = 1; at < 50; ++at) every_byte.push_back(at);
  cut_sets.push_back(every_byte);
  const auto send_cut = [](int fd, const std::string& request, const std::vector<std::size_t>& cuts) {
    std::size_t from = 0;
    for (const std::size_t at : cuts) {
      if (!send_bytes(fd, request.substr(from, at - from))) return false;
      from = at;
      // Without a pause the pieces could reach the server joined together, and the cut would go
      // untested.
      std::this_thread::sleep_for(1ms);
    }
    // The rest after the last cut; with cuts up to 49 at least one byte is left.
    return send_bytes(fd, request.substr(from));
  };
  for (const std::vector<std::size_t>& cuts : cut_sets) {
    SCOPED_TRACE(cuts.size() == 1 ? "cut at " + std::to_string(cuts[0]) : "byte by byte"s);
    base::unique_fd conn = server.connect();
    ASSERT_TRUE(send_cut(conn.get(), user_request("alice"), cuts));
    EXPECT_EQ(recv_exact(conn.get(), 6), suc_reply);
    ASSERT_TRUE(send_cut(conn.get(), password_request(password), cuts));
    EXPECT_EQ(recv_exact(conn.get(), 6), suc_reply);
    quit(conn.get());
  }
  const std::string trace = server.trace();
  // Looks for any single letter of the password. A search for the whole word would miss a fragment
  // printed from one piece of a cut request.
  EXPECT_EQ(trace.find_first_of("ZQXJK"), std::string::npos) << trace;
}

// The client gives up after three refused logins; the server closes the connection after
// three failed checks, with one line that names the client for a log watcher.
TEST(LoginOverTheWire, ThreeFailedChecksCloseTheConnection) {
  running_server server("alice pw7 u\n");
  const std::string closing = "\nClosing the connection: three failed logins from 127.0.0.1\n";
  const std::vector<std::pair<const char*, std::vector<std::string>>> cases = {
      {"three wrong passwords", {"alice", "alice", "alice"}},
      {"three unknown users", {"nobody", "mallory", "root"}},
      {"known and unknown", {"nobody", "alice", "root"}},
  };
  // The user lists mix names that exist with names that do not, as the limit counts failed checks
  // on the connection, not failures for one name.
  for (const auto& [label, users] : cases) {
    SCOPED_TRACE(label);
    const std::size_t before = server.trace().size();
    base::unique_fd conn = server.connect();
    for (const std::string& user : users) {
      EXPECT_EQ(exchange(conn.get(), user_request(user)), suc_reply);
      EXPECT_EQ(exchange(conn.get(), password_request("guess")), err_reply);
    }
    // No quit is sent here: the close has to come from the server itself.
    EXPECT_TRUE(peer_closed(conn.get()));
    const std::string trace = server.trace().substr(before);
    // The closing line must follow the last failure directly, with nothing between them.
    EXPECT_TRUE(trace.find("\nverify_user failed....\n" + closing) != std::string::npos) << trace;
    // The count is the connection's: the next one starts afresh.
    base::unique_fd next = server.connect();
    EXPECT_EQ(exchange(next.get(), user_request("alice")), suc_reply);
    // If the count were carried over, this would be a fourth failure and the login after it could
    // not succeed.
    EXPECT_EQ(exchange(next.get(), password_request("bad")), err_reply);
    EXPECT_TRUE(log_in(next.get(), "alice", "pw7"));
    quit(next.get());
  }
}

TEST(LoginOverTheWire, NothingOfThePreviousClientLogsTheNextOneIn) {
  running_server server("alice pw7 s\n");
  {
    base::unique_fd first = server.connect();
    ASSERT_TRUE(log_in(first.get(), "alice", "pw7"));
    quit(first.get());
  }
  const std::size_t before = server.trace().size();
  base::unique_fd second = server.connect();
  // A bare 'u' keeps the connection's current name. On a new connection that is the empty one, not
  // the alice of the client before.
  EXPECT_EQ(exchange(second.get(), bare('u')), suc_reply);
  EXPECT_EQ(exchange(second.get(), bare('p')), err_reply);
  EXPECT_NE(server.trace().find(read_failed + "\nverify_user failed....\n", before),
            std::string::npos);
  // Knowing the password is not enough without the name.
  EXPECT_EQ(exchange(second.get(), bare('u')), suc_reply);
  EXPECT_EQ(exchange(second.get(), password_request("pw7")), err_reply);
}

TEST(LoginOverTheWire, PasswordDoesNotOutliveItsCheckAndTheFileIsReadAfresh) {
  // The file has no alice at first, so a password that will be right later fails now.
  running_server server("bob x u\n");
  base::unique_fd conn = server.connect();
  EXPECT_EQ(exchange(conn.get(), user_request("alice")), suc_reply);
  EXPECT_EQ(exchange(conn.get(), password_request("pw7")), err_reply);
  // The server and the connection stay as they are; the last request can succeed only if the file
  // is read again for each check.
  write_text(server.served("passwd"), "alice pw7 u\n");
  // The name is kept, but the password given before is gone.
  EXPECT_EQ(exchange(conn.get(), bare('u')), suc_reply);
  // The file now accepts "pw7", so a password remembered from the earlier request would log the
  // client in here. This is the second failure, one short of the limit.
  EXPECT_EQ(exchange(conn.get(), bare('p')), err_reply);
  EXPECT_EQ(exchange(conn.get(), bare('u')), suc_reply);
  EXPECT_EQ(exchange(conn.get(), password_request("pw7")), suc_reply);
}

// A reply that cannot be sent, whether "<SUC>" from a handler or the session's "<ERR>",
// ends the session at once: it never waits for another request from a client that
// cannot hear it.
TEST(Session, AReplyThatCannotBeSentEndsTheSession) {
  temp_dir dir;
  write_text(dir / "passwd", "alice pw u\n");
  const server::server_context context{
      {"15001", dir / "passwd"}, {base::unique_fd(::open(dir.path().c_str(), O_RDONLY)), {}}};
  const std::pair<std::string, std::string> cases[] = {
      {user_request("alice"), "Message recieved: u alice\n"},
      {std::string(list_request), "First you need to get authenticated....\n"},
  };
  for (const auto& [request, last_line] : cases) {
    SCOPED_TRACE(last_line);
    int fds[2];
    // On a Unix socket pair, a peer that shuts down reading makes the other side's sends fail at
    // once. TCP would not tell the sender.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    const base::unique_fd peer(fds[1]);
    // The request waits in the socket until the session starts. Since reading is shut down before
    // that too, the very first reply already fails.
    ASSERT_TRUE(send_bytes(peer.get(), request));
    // The client stops reading but keeps its end open: every send to it fails.
    ASSERT_EQ(::shutdown(peer.get(), SHUT_RD), 0);
    captured_trace trace;
    // The descriptor is copied into the lambda, and the connection made in the thread owns it from
    // then on; the test closes only the peer's end.
    std::future<void> session = std::async(std::launch::async, [&, fd = fds[0]] {
      protocol::connection conn{base::unique_fd(fd)};
      server::serve_connection(conn, context);
    });
    const bool ended = session.wait_for(5s) == std::future_status::ready;
    if (!ended) ::shutdown(peer.get(), SHUT_WR);  // lets a session that waits on end
    // The thread must be done before the trace is read and before the objects it uses by reference
    // go away.
    session.wait();
    EXPECT_TRUE(ended);
    // Because the trace must end with this line, another "before recv" after it, the sign of a
    // session waiting for more, would fail the test.
    EXPECT_TRUE(trace.text().ends_with(last_line)) << trace.text();
  }
}

// A peer that sends requests and reads none of the replies is held to the login limit
// too: once the replies fill the connection, the one that cannot go out waits no longer
// than the limit leaves, however long the stall limit is.
TEST(Session, APeerThatReadsNoReplyIsHeldToTheLoginLimit) {
  temp_dir dir;
  write_text(dir / "passwd", "alice pw u\n");
  server::server_context context{
      {"15001", dir / "passwd"}, {base::unique_fd(::open(dir.path().c_str(), O_RDONLY)), {}}};
  // The two limits are far apart, so an end within the ten seconds of the loop below can only be
  // due to the login limit.
  context.config.login_timeout = 1;
  context.config.stall_timeout = 60;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  const base::unique_fd peer(fds[1]);
  // The peer's own sends must not block once the session stops reading, or the loop could not
  // notice the end or its deadline.
  ASSERT_EQ(::fcntl(peer.get(), F_SETFL, O_NONBLOCK), 0);
  captured_trace trace;
  // The session gets the same starting time that the duration is measured from, so the lower bound
  // of one second needs no tolerance.
  const auto started = std::chrono::steady_clock::now();
  std::future<void> session = std::async(std::launch::async, [&, fd = fds[0]] {
    protocol::connection conn{base::unique_fd(fd)};
    server::serve_connection(conn, context, "peer", started);
  });
  // A user name, then more of them, each refused with a reply nobody reads, as fast as
  // the session takes them; for at most ten seconds.
  const std::string request = user_request("alice");
  while (session.wait_for(0s) != std::future_status::ready &&
         std::chrono::steady_clock::now() - started < 10s) {
    // The session may close between the test of the loop and this send; MSG_NOSIGNAL turns that
    // into an error instead of a SIGPIPE that would kill the test program.
    if (::send(peer.get(), request.data(), request.size(), MSG_NOSIGNAL) < 0)
      std::this_thread::sleep_for(1ms);  // the session is not taking any now
  }
  // The loop ends either with the session or at its deadline, so which one it was is asked again.
  // Both directions are then shut down, because a stuck session may be in a send as well as a
  // read.
  const bool ended = session.wait_for(0s) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - started;
  if (!ended) ::shutdown(peer.get(), SHUT_RDWR);  // lets a session stuck in its send end
  session.wait();
  EXPECT_TRUE(ended);
  EXPECT_GE(took, 1s);
  // The flood of refused names makes a long trace, so a failure prints only its last 400
  // characters. A shorter trace is printed from position 0, as the subtraction would wrap around.
  EXPECT_TRUE(trace.text().ends_with("\nClosing the connection: not logged in within 1 seconds\n"))
      << trace.text().substr(trace.text().size() > 400 ? trace.text().size() - 400 : 0);
}

}  // namespace

}  // namespace fsrv::test
