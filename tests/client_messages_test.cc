// What the client tells its user, with the real programs: in a run of commands the
// progress line on a terminal, the notices of a resumed download, what a cut keeps and
// the command that goes on from there (after a lost connection and after a signal), a
// --verify that nothing could honour; in the menu, where and why the connection set-up
// failed and what its waits are for; TLS failures in words; ls in byte order and without
// the files the server never serves, and within a bound of memory whatever the server
// sends.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/run_client.h"
#include "protocol/extended.h"
#include "support/certs.h"
#include "support/extended_peer.h"
#include "support/fake_services.h"
#include "support/harness.h"
#include "support/pty_capture.h"
#include "support/script_client.h"
#include "support/terminal.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view passwd = "alice secret s\n";
const std::string server_config = "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n";

// AddressSanitizer keeps freed memory in quarantine and maps its shadow: the resident
// size of a sanitized client measures the sanitizer, not the client.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool address_sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool address_sanitized = true;
#else
constexpr bool address_sanitized = false;
#endif
#else
constexpr bool address_sanitized = false;
#endif

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

std::string without_returns(std::string text) {
  std::erase(text, '\r');
  return text;
}

using extended_bytes::u64;

// "<SUC>" and the header of a download of size bytes from its first one.
std::string header_of(std::uint64_t size) {
  const auto h = protocol::build_file_header({size, 1234567890123456789, 0});
  return std::string(suc_reply) + std::string(h.data(), h.size());
}

std::string extended_request(char letter, std::string_view name, std::uint64_t size = 0) {
  if (letter == 'r') {
    const auto params = protocol::build_read_params({});
    return file_request('r', name) + std::string(params.data(), params.size());
  }
  const auto params = protocol::build_write_params({size});
  return file_request('w', name) + std::string(params.data(), params.size());
}

// The real client as a script runs it, its error output on err_path (a terminal, say),
// input on its standard input; meanwhile runs while it does.
std::optional<int> run_client_binary(const std::vector<std::string>& args, const std::string& cwd,
                                     const std::string& out_path, const std::string& err_path,
                                     const std::function<void(child_process&)>& meanwhile = {},
                                     std::string_view input = {}) {
  std::vector<std::string> argv{client_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  child_process client(
      [&argv] {
        ::setenv("FSRV_USER", "alice", 1);
        ::setenv("FSRV_PASSWORD", "secret", 1);
        // A test run in the background may ignore them, and the client keeps what it finds
        // ignored: the cuts by signal need them as a terminal sends them.
        for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
        std::vector<char*> a;
        for (const std::string& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        ::execv(a[0], a.data());
        return 127;
      },
      cwd, out_path, err_path);
  client.write_stdin(input);
  client.close_stdin();
  if (meanwhile) meanwhile(client);
  return client.wait_exit(60000ms);
}

// What the terminal has shown, once it holds part (the reader takes the client's writes
// on its own time) or the bound passes.
std::string shown_on(pty_capture& tty, std::string_view part) {
  std::string text = tty.text();
  for (int i = 0; i < 500 && !contains(text, part); ++i) {
    std::this_thread::sleep_for(10ms);
    text = tty.text();
  }
  return text;
}

// Whether the file system of dir keeps user extended attributes, which parts need.
bool keeps_user_attributes(const std::string& dir) {
  const std::string probe = dir + "/.xattr-probe";
  write_text(probe, "");
  const bool keeps = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  fs::remove(probe);
  return keeps;
}

// ---- Progress and notices in a run of commands ----------------------------------------

// A download that runs until the progress line has shown: the service sends a piece at a
// time and goes on only once the terminal shows the line (or a bound passes).
TEST(CommandProgress, ShowsOnATerminalAndIsGoneWhenTheTransferEnds) {
  pty_capture tty;
  const std::string content(4 << 20, 'x');
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    EXPECT_EQ(p.take(extended_request('r', "slow").size()), extended_request('r', "slow"));
    p.send(header_of(content.size()));
    std::size_t at = 0;
    for (int step = 0; step < 400 && at + 4096 < content.size() && !contains(tty.text(), "%  ");
         ++step) {
      p.send(content.substr(at, 4096));
      at += 4096;
      std::this_thread::sleep_for(50ms);  // the pace of a slow link, not a synchronisation
    }
    p.send(content.substr(at));
    p.send(suc_reply);
    EXPECT_EQ(p.take_until_close(), quit_request);
  });
  script_client client;
  const std::optional<int> status = run_client_binary(
      {"-p", "15001", "127.0.0.1", "get", "slow"}, client.cwd(), client.dir() / "out", tty.path());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(client.local("slow")), content);
  const std::string shown = shown_on(tty, "MB/s\r\n");
  EXPECT_TRUE(contains(shown, " of 4.0 MiB  ")) << shown;
  EXPECT_TRUE(contains(shown, " left\033[K")) << shown;
  // Cleared before the summary, which stands on a line of its own.
  EXPECT_TRUE(contains(shown, "\r\033[Kget slow: 4.0 MiB in ")) << shown;
}

struct notice_case {
  const char* name;
  bool same_file;  // the part came from the server's file as it is now
  std::string line;  // the lines, the last without its newline
};

void PrintTo(const notice_case& c, std::ostream* os) { *os << c.name; }

class resume_notice : public testing::TestWithParam<notice_case> {};

// The notices of a resumed download go to the error output of a run of commands without
// --verbose, one line each, on a terminal as anywhere.
TEST_P(resume_notice, IsOneLineOnTheErrorOutput) {
  const notice_case& c = GetParam();
  running_server server(passwd, 15001, server_config);
  const std::string content = plain_content(300000, 3);
  write_text(server.served("big.bin"), content);
  script_client client;
  if (!keeps_user_attributes(client.cwd())) GTEST_SKIP() << "no user extended attributes here";
  struct stat st{};
  ASSERT_EQ(::stat(server.served("big.bin").c_str(), &st), 0);
  const std::int64_t mtime_ns =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  const std::string part = client.local("big.bin.part");
  write_text(part, content.substr(0, 100000));
  ::chmod(part.c_str(), 0600);
  const std::string origin =
      std::to_string(content.size()) + " " + std::to_string(mtime_ns + (c.same_file ? 0 : 1));
  ASSERT_EQ(::setxattr(part.c_str(), "user.fsrv.origin", origin.data(), origin.size(), 0), 0);
  pty_capture tty;
  const std::optional<int> status =
      run_client_binary({"-p", "15001", "127.0.0.1", "get", "--resume", "big.bin"}, client.cwd(),
                        client.dir() / "out", tty.path());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_text(client.local("big.bin")), content);
  // On the terminal, before the summary; a terminal shows each newline as "\r\n".
  const std::string shown = without_returns(shown_on(tty, "get big.bin: "));
  EXPECT_TRUE(shown.starts_with(c.line + "\nget big.bin: ")) << shown;
}

const notice_case notice_cases[] = {
    {"Continued", true, "Continuing big.bin from byte 100000"},
    // The part is offered first; the server's refusal starts the download again.
    {"StartedAgain", false,
     "Continuing big.bin from byte 100000\n"
     "big.bin.part is not of the server's big.bin as it is now - the download starts again"},
};

INSTANTIATE_TEST_SUITE_P(Commands, resume_notice, testing::ValuesIn(notice_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- What a cut keeps -----------------------------------------------------------------

// How a transfer is cut: the service closes the connection, or the client gets a signal.
struct cut_case {
  const char* name;
  std::vector<std::string> command;  // after the address
  int signal;                        // 0: the service cuts
  std::optional<int> status;
  std::string err;  // the whole error output
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

constexpr std::size_t cut_at = 1 << 20;

const std::string download_kept = "big.bin.part holds 1048576 bytes - 'get --resume big.bin' continues it\n";
const std::string upload_kept =
    "the server may keep what it received of up.bin - 'put --resume up.bin' may continue it\n";

const cut_case cut_cases[] = {
    {"DownloadLost", {"get", "big.bin"}, 0, 7,
     "fsrv-client: get big.bin: the connection to the server was lost\n" + download_kept},
    {"DownloadIntoLocalLost", {"get", "big.bin", "copy.bin"}, 0, 7,
     "fsrv-client: get big.bin: the connection to the server was lost\n"
     "copy.bin.part holds 1048576 bytes - 'get --resume big.bin copy.bin' continues it\n"},
    {"DownloadInterrupted", {"get", "big.bin"}, SIGINT, 128 + SIGINT, download_kept},
    {"DownloadTerminated", {"get", "big.bin"}, SIGTERM, 128 + SIGTERM, download_kept},
    {"DownloadHungUp", {"get", "big.bin"}, SIGHUP, 128 + SIGHUP, download_kept},
    {"UploadLost", {"put", "up.bin"}, 0, 7,
     "fsrv-client: put up.bin: the connection to the server was lost\n" + upload_kept},
    {"UploadTerminated", {"put", "up.bin"}, SIGTERM, 128 + SIGTERM, upload_kept},
};

class cut_transfer : public testing::TestWithParam<cut_case> {};

// After the cut, one line names what was kept and the command that continues it.
TEST_P(cut_transfer, SaysWhatWasKeptAndHowToGoOn) {
  const cut_case& c = GetParam();
  script_client client;
  if (!keeps_user_attributes(client.cwd())) GTEST_SKIP() << "no user extended attributes here";
  const bool upload = c.command[0] == "put";
  const std::uint64_t size = 8 << 20;
  if (upload) write_text(client.local("up.bin"), std::string(size, 'u'));
  std::promise<void> cut_reached;
  std::future<void> reached = cut_reached.get_future();
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    if (upload) {
      EXPECT_EQ(p.take(extended_request('w', "up.bin", size).size()),
                extended_request('w', "up.bin", size));
      p.send(std::string(suc_reply) + u64(0));
      EXPECT_EQ(p.take(cut_at).size(), cut_at);
    } else {
      EXPECT_EQ(p.take(extended_request('r', "big.bin").size()), extended_request('r', "big.bin"));
      p.send(header_of(size) + std::string(cut_at, 'd'));
    }
    cut_reached.set_value();
    // A signal ends the client, which closes the connection; otherwise the service cuts.
    if (c.signal != 0) p.take_until_close(30000ms);
  });
  const std::string local = c.command.size() == 3 ? c.command[2] : c.command[1];
  std::vector<std::string> args{"-p", "15001", "127.0.0.1"};
  args.insert(args.end(), c.command.begin(), c.command.end());
  const std::optional<int> status = run_client_binary(
      args, client.cwd(), client.dir() / "out", client.dir() / "err", [&](child_process& p) {
        if (c.signal == 0) return;
        ASSERT_EQ(reached.wait_for(30s), std::future_status::ready);
        // The part holds what was sent once the client has written it.
        const std::string part = client.local(local + ".part");
        for (int i = 0; i < 3000 && !upload; ++i) {
          struct stat st{};
          if (::stat(part.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == cut_at) break;
          std::this_thread::sleep_for(10ms);
        }
        ::kill(p.pid(), c.signal);
      });
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(read_text(client.dir() / "err"), c.err);
  if (!upload) {
    EXPECT_EQ(fs::file_size(client.local(local + ".part")), cut_at);
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, cut_transfer, testing::ValuesIn(cut_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Sessions that cannot do what was asked -------------------------------------------

struct plain_case {
  const char* name;
  std::vector<std::string> options;  // before the address
  std::string server_more;           // more of the server's config
  std::vector<std::string> command;
  int status;
  std::string err;  // the start of the error output
  bool downloads;   // hello.txt arrives
};

void PrintTo(const plain_case& c, std::ostream* os) { *os << c.name; }

const plain_case plain_cases[] = {
    {"VerifyToldToSpeakPlainly", {"--plain-protocol", "--verify"}, "", {"get", "hello.txt"}, 8,
     "fsrv-client: --verify: a session of the plain protocol (--plain-protocol) can verify "
     "nothing; nothing was sent\n",
     false},
    {"VerifyAgainstAPlainServer", {"--verify"}, "EXTENSIONS=0\n", {"get", "hello.txt"}, 8,
     "fsrv-client: --verify: the server speaks only the plain protocol (it knows no extension, "
     "or EXTENSIONS=0), which verifies nothing; no transfer was made\n",
     false},
    {"ResumeAgainstAPlainServer", {"--resume"}, "EXTENSIONS=0\n", {"get", "hello.txt"}, 0,
     "A plain session continues nothing - the download of hello.txt starts from byte 0\n", true},
    {"ResumeOfOneCommandToldToSpeakPlainly", {"--plain-protocol"}, "",
     {"get", "--resume", "hello.txt"}, 0,
     "A plain session continues nothing - the download of hello.txt starts from byte 0\n", true},
};

class plain_session : public testing::TestWithParam<plain_case> {};

// --verify is refused before anything moves, with its own status; --resume is said to
// start from 0 and goes on.
TEST_P(plain_session, RefusesToVerifyAndSaysItResumesNothing) {
  const plain_case& c = GetParam();
  running_server server(passwd, 15001, server_config + c.server_more);
  write_text(server.served("hello.txt"), "hello\n");
  script_client client;
  std::vector<std::string> args = c.options;
  args.insert(args.end(), {"-p", "15001", "127.0.0.1"});
  args.insert(args.end(), c.command.begin(), c.command.end());
  const run_outcome o = client.run(args);
  EXPECT_EQ(o.status, c.status);
  EXPECT_TRUE(o.err.starts_with(c.err)) << o.err;
  EXPECT_EQ(fs::exists(client.local("hello.txt")), c.downloads);
  if (!c.downloads) {
    EXPECT_FALSE(contains(server.trace(), "Message recieved: r")) << server.trace();
  }
}

INSTANTIATE_TEST_SUITE_P(Commands, plain_session, testing::ValuesIn(plain_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The menu keeps its statuses: a wrong pair of options is 2, a session that turns out
// plain after the login ends it (255) before the menu offers a transfer.
TEST(MenuVerify, IsRefusedWhereTheSessionCannotVerify) {
  {
    client_run client;
    client.start({"--plain-protocol", "--verify", "127.0.0.1"});
    EXPECT_EQ(client.wait_exit(), 2);
    EXPECT_EQ(client.out(),
              "--verify: a session of the plain protocol (--plain-protocol) can verify nothing\n");
  }
  fake_announcer announcer;
  fake_service service([](peer& p) {
    accept_login(p);
    EXPECT_EQ(p.take_until_close(), quit_request);
  });
  client_run client;
  client.start({"--verify", "127.0.0.1"});
  client.type("alice\nsecret\n");
  EXPECT_EQ(client.wait_exit(), 255);
  EXPECT_TRUE(contains(client.out(), "\n--verify: the server speaks only the plain protocol, which "
                                     "verifies nothing - no transfer is made\n"))
      << client.out();
  EXPECT_FALSE(contains(client.out(), "Menu...")) << client.out();
}

// ---- The menu's connection set-up on a terminal ---------------------------------------

struct set_up_case {
  const char* name;
  bool announcer;
  std::vector<std::string> options;
  std::vector<std::string> lines;  // in this order on the screen, newlines as typed
  bool waits = true;               // the waits are said
};

void PrintTo(const set_up_case& c, std::ostream* os) { *os << c.name; }

const set_up_case set_up_cases[] = {
    {"NoAnnouncer", false, {},
     {"Error creating the Socket...exiting !!\n",
      "No connection to the announcer at 127.0.0.1 port 15000: connect: Connection refused\n"}},
    {"NoFileService", true, {},
     {"Waiting 2 s for the announcer's number (--no-wait skips the waits)\n",
      "Port Received = 1\n",
      "Waiting 12 s for the file service to come up (--no-wait skips the waits)\n",
      "\n error connecting\n", "Connection refused\n",
      "No connection to the file service at 127.0.0.1 port 15001: connect: Connection refused\n"}},
    {"NoFileServiceAndNoWaits", true, {"--no-wait"},
     {"Port Received = 1\n", "\n error connecting\n", "Connection refused\n",
      "No connection to the file service at 127.0.0.1 port 15001: connect: Connection refused\n"},
     false},
    {"NothingOnThePortGiven", false, {"--port", "1"},
     {"\n error connecting\n", "Connection refused\n",
      "No connection to the file service at 127.0.0.1 port 1: connect: Connection refused\n"},
     false},
};

class menu_set_up : public testing::TestWithParam<set_up_case> {};

// After the fixed texts, where and why; before each wait, how long and what skips it.
TEST_P(menu_set_up, SaysWhereAndWhyOnATerminal) {
  const set_up_case& c = GetParam();
  std::optional<fake_announcer> announcer;
  if (c.announcer) announcer.emplace();
  temp_dir cwd;
  std::vector<std::string> args{"client"};
  args.insert(args.end(), c.options.begin(), c.options.end());
  args.push_back("127.0.0.1");
  terminal_program client(cwd.path().string(), [&args] {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return client::run_client(static_cast<int>(args.size()), argv.data(),
                              [](std::chrono::seconds) {});
  });
  ASSERT_TRUE(client.started());
  const std::string last = c.lines.back().substr(0, c.lines.back().size() - 1) + "\r\n";
  const std::string screen = without_returns(client.screen_until(last, 10000ms));
  EXPECT_EQ(client.wait_exit(10000ms), 255);
  std::size_t at = 0;
  for (const std::string& line : c.lines) {
    const std::size_t found = screen.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << " in\n" << screen;
    at = found + line.size();
  }
  if (!c.waits) {
    EXPECT_FALSE(contains(screen, "Waiting")) << screen;
  }
}

INSTANTIATE_TEST_SUITE_P(Menu, menu_set_up, testing::ValuesIn(set_up_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- TLS in words ---------------------------------------------------------------------

TEST(TlsInWords, TheReasonIsTheSystemsOrTheLibrarysAndAPlainClientIsToldOfTls) {
  temp_dir keys;
  test_pki pki(keys);
  ASSERT_TRUE(pki.ok() && pki.issue("server", "127.0.0.1"));
  script_client client;
  {
    running_server server(passwd, 15001, server_config + pki.settings("server"));
    run_outcome o = client.run({"--cacert", "/nonexist.pem", "-p", "15001", "127.0.0.1", "ls"});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err, "fsrv-client: TLS: cannot read /nonexist.pem: No such file or directory\n");
    o = client.run({"-p", "15001", "127.0.0.1", "ls"});
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(o.err,
              "fsrv-client: login: the connection to the server was lost - TLS may be needed: "
              "try --tls or --cacert FILE\n");
  }
  // The server's own files: the reason in words, not the library's layer.
  write_text(keys / "not-pem", "not a certificate\n");
  const std::string settings[] = {
      "TLS_CERT=" + (keys / "none.pem") + "\nTLS_KEY=" + pki.key("server") + "\n",
      "TLS_CERT=" + pki.cert("server") + "\nTLS_KEY=" + (keys / "none.key") + "\n",
      "TLS_CERT=" + (keys / "not-pem") + "\nTLS_KEY=" + pki.key("server") + "\n"};
  const std::string expected[] = {
      "\nTLS error: TLS_CERT " + (keys / "none.pem") + ": No such file or directory\n",
      "\nTLS error: TLS_KEY " + (keys / "none.key") + ": No such file or directory\n",
      // The first of OpenSSL's reasons, not the layer that passed it on ("PEM lib").
      "\nTLS error: TLS_CERT " + (keys / "not-pem") + ": no start line\n"};
  for (std::size_t i = 0; i < std::size(settings); ++i) {
    running_server server(passwd, 15001, server_config + settings[i], server_start::exit);
    EXPECT_EQ(server.process().wait_exit(10000ms), 255);
    EXPECT_TRUE(contains(server.trace(), expected[i])) << server.trace();
  }
}

// ---- ls -------------------------------------------------------------------------------

struct ls_case {
  const char* name;
  bool plain;           // --plain-protocol
  std::string address;  // ADDRESS, with its port
  std::string listed;   // standard output, whole
  std::string bind{};   // the server's BIND_ADDRESS line
};

void PrintTo(const ls_case& c, std::ostream* os) { *os << c.name; }

const ls_case ls_cases[] = {
    {"Extended", false, "127.0.0.1:15001", "B\n_x\na\nb\nhello.txt\nsub\n"},
    // A plain listing is the server's, byte for byte: sorted by the client alone.
    {"Plain", true, "127.0.0.1:15001", "B\n_x\na\nb\nconfig\nhello.txt\npasswd\nsub\n"},
    {"HostName", false, "localhost:15001", "B\n_x\na\nb\nhello.txt\nsub\n"},
    {"Ipv6InBrackets", false, "[::1]:15001", "B\n_x\na\nb\nhello.txt\nsub\n",
     "BIND_ADDRESS=::1\n"},
};

class command_ls : public testing::TestWithParam<ls_case> {};

// In byte order, without the configuration and the password file where the server says
// which it never serves; the port may come with the address.
TEST_P(command_ls, ListsInByteOrderWhatCanBeDownloaded) {
  const ls_case& c = GetParam();
  running_server server(passwd, 15001, server_config + c.bind);
  for (const char* name : {"b", "hello.txt", "_x", "a", "B"}) write_text(server.served(name), name);
  fs::create_directory(server.served("sub"));
  script_client client;
  std::vector<std::string> args;
  if (c.plain) args.push_back("--plain-protocol");
  args.insert(args.end(), {c.address, "ls"});
  const run_outcome o = client.run(args);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, c.listed);
  EXPECT_EQ(o.err, "");
}

INSTANTIATE_TEST_SUITE_P(Commands, command_ls, testing::ValuesIn(ls_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ServerAddress, APortOfTheAddressAndAnotherPortDoNotGoTogether) {
  script_client client;
  const run_outcome o = client.run({"--port", "15002", "127.0.0.1:15001", "ls"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "fsrv-client: the port 15001 of the address is not the --port 15002\n");
  const run_outcome bad = client.run({"127.0.0.1:0", "ls"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_TRUE(contains(bad.err, "not a port (1 to 65535) after the address: 127.0.0.1:0")) << bad.err;
}

// A listing of minimal entries in frames, with details or names alone: one-byte names,
// from 'a' to 'z' over and over, count of them.
std::string minimal_listing(std::size_t count, bool details) {
  std::string out;
  std::string frame;
  const std::string fixed = details ? "-"s + u64(0) + u64(0) + '\0' + '\1' : "\0\1"s;
  for (std::size_t i = 0; i < count; ++i) {
    if (frame.size() + fixed.size() + 1 > protocol::max_listing_frame) {
      out += listing_frame(frame);
      frame.clear();
    }
    frame += fixed;
    frame += static_cast<char>('a' + i % 26);
  }
  return out + listing_frame(frame) + listing_frame("") + std::string(suc_reply);
}

struct hostile_case {
  const char* name;
  std::size_t entries;
  bool menu;
};

void PrintTo(const hostile_case& c, std::ostream* os) { *os << c.name; }

// 64 MiB of entries with details for the menu, 24 MiB of names for ls.
const hostile_case hostile_cases[] = {
    {"CommandsWithALargeListing", (std::size_t{24} << 20) / 3, false},
    {"MenuWithALargeListing", (std::size_t{64} << 20) / 20, true},
};

class hostile_listing : public testing::TestWithParam<hostile_case> {};

// Whatever the listing's size, the client holds a few MiB of it: the peak resident size
// of the client's process stays well below what the listing would take whole.
TEST_P(hostile_listing, CostsTheClientAFewMiB) {
  const hostile_case& c = GetParam();
  const std::size_t entries = c.entries;
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    const std::string request = extended_bytes::list_request(c.menu);
    EXPECT_EQ(p.take(request.size()), request);
    // Made only once the client runs, so that its process never shares these pages.
    const std::string listing = minimal_listing(c.entries, c.menu);
    p.send(std::string(suc_reply) + listing);
    EXPECT_EQ(p.take_until_close(60000ms), quit_request);
  });
  script_client client;
  std::vector<std::string> args{"-p", "15001", "127.0.0.1"};
  if (!c.menu) args.push_back("ls");
  const std::optional<int> status =
      run_client_binary(args, client.cwd(), client.dir() / "out", client.dir() / "err", {},
                        c.menu ? "alice\nsecret\n1\n\n4\n" : "");
  EXPECT_EQ(status, 0) << read_text(client.dir() / "err");
  rusage usage{};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &usage), 0);
  const long peak_kib = usage.ru_maxrss;
  RecordProperty("client_peak_rss_kib", std::to_string(peak_kib));
  std::cout << "client peak RSS " << peak_kib << " KiB for a listing of " << c.entries
            << " entries\n";
  if (!address_sanitized) {
    EXPECT_LT(peak_kib, 32 * 1024);
  }
  const std::string out = read_text(client.dir() / "out");
  const std::size_t lines = static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'));
  EXPECT_GE(lines, entries);
  if (!c.menu) {
    EXPECT_EQ(lines, entries);
    EXPECT_TRUE(out.starts_with("a\nb\nc\n")) << out.substr(0, 40);
    EXPECT_TRUE(contains(read_text(client.dir() / "err"),
                         "ls: more than 10 MiB of names - written in the server's order, not sorted"));
  }
}

INSTANTIATE_TEST_SUITE_P(Client, hostile_listing, testing::ValuesIn(hostile_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Below the bound, the names are sorted however many there are.
TEST(CommandLs, SortsAManyNamedListing) {
  std::vector<protocol::listing_entry> entries;
  const std::size_t count = 50000;
  for (std::size_t i = count; i-- > 0;) entries.push_back({'?', 0, 0, "n" + std::to_string(100000 + i)});
  fake_service service([&](peer& p) {
    accept_extended_login(p);
    const std::string request = extended_bytes::list_request(false);
    EXPECT_EQ(p.take(request.size()), request);
    p.send(std::string(suc_reply) + framed_listing(entries, false));
    EXPECT_EQ(p.take_until_close(), quit_request);
  });
  script_client client;
  const run_outcome o = client.run({"-p", "15001", "127.0.0.1", "ls"});
  EXPECT_EQ(o.status, 0) << o.err;
  std::string expected;
  for (std::size_t i = 0; i < count; ++i) expected += "n" + std::to_string(100000 + i) + "\n";
  EXPECT_TRUE(o.out == expected) << o.out.substr(0, 80);
  EXPECT_EQ(o.err, "");
}

}  // namespace

}  // namespace fsrv::test
