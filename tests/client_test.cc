// The client against a scripted port announcer and file service on loopback, so that
// every byte it prints and sends can be checked: its core in-process, without its waits,
// and the real program where the program itself is under test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "client/run_client.h"
#include "support/fake_services.h"
#include "support/harness.h"
#include "support/terminal.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using namespace std::string_literals;

// The real client sleeps 2 + 12 seconds before it reaches the file service.
constexpr milliseconds client_run_time = 40000ms;
// The two waits of the connection set-up, in seconds.
const std::vector<long> set_up_waits = {2, 12};

const std::string user_prompt = "\n\nPlease enter the UserName - ";
const std::string password_prompt = "\n\nPlease enter the Password - ";
const std::string invalid_try = "\nInvalid UserName or Password !!\n";
const std::string menu =
    "Menu...\n1. List Directory  \n2. Read file \n3. Write file \n4. Quit \n"
    "\nPlease enter your choice - ";
// The menu of an extended session (our own server's), which may verify transfers.
const std::string extended_menu =
    "Menu...\n1. List Directory  \n2. Read file \n3. Write file \n4. Quit \n"
    "5. Verify transfers - off \n\nPlease enter your choice - ";

std::string set_up_trace(int port_received) {
  return "\033[2JThe Socket was created\nCalling Connect....\n"
         "The connection was accepted with the server 127.0.0.1...\n"
         "\nn = 0\nPort Received = " + std::to_string(port_received) + "\n";
}

// One request the service expects, and the reply it gives ("" for none).
struct exchange {
  std::string request;
  std::string_view reply;
};

struct session_case {
  const char* name;
  std::string announcement;
  int port_received;
  std::string input;
  std::vector<exchange> script;
  bool service_hangs_up;  // after the script, instead of waiting for the quit request
  std::string dialogue;   // what the client prints after the connection set-up
  int status;
};

void PrintTo(const session_case& c, std::ostream* os) { *os << c.name; }

std::string long_name(std::size_t n, char c = 'x') { return std::string(n, c); }

const std::string refused_user = "\nThe UserName is refused: at most 47 characters, no NUL byte !!\n";
const std::string refused_password = "\nThe Password is refused: at most 47 characters, no NUL byte !!\n";
const std::string end_of_input_line = "\nEnd of input...closing the socket !!\n";

const session_case session_cases[] = {
    {"QuitsWithStatusZeroAfterWrongChoicesEachReadAsAWholeLine", "15", 15,
     "alice\nsecret\n9x\n\n4\n",
     {{offering_user_request("alice"), suc_reply}, {password_request("secret"), suc_reply}}, false,
     user_prompt + "<SUC>\n" + password_prompt + "<SUC>" + menu +
         "\nSending choice - 9\n\nError....Wrong Choice !!\n" + menu +
         "\nSending choice - \n\n\nError....Wrong Choice !!\n" + menu +
         "\nSending choice - 4\n\nExiting...closing the socket !!\n",
     0},
    {"ThreeFailedTriesEndWithTheQuitRequestAndOverLongLinesUseUpATry", "", 0,
     long_name(48) + "\nbob\n" + long_name(48) + "\n" + long_name(47, 'b') + "\nwrong\n",
     {{offering_user_request("bob"), suc_reply},
      {password_request(" "), err_reply},  // puts the server back to expecting a user name
      {offering_user_request(long_name(47, 'b')), suc_reply},
      {password_request("wrong"), err_reply}},
     false,
     user_prompt + refused_user + invalid_try + user_prompt + "<SUC>\n" + password_prompt +
         refused_password + invalid_try + user_prompt + "<SUC>\n" + password_prompt + "<ERR>" +
         invalid_try + "Invalid User tries - 3 times...Exiting\n",
     255},
    {"EndOfInputDuringLoginQuitsWithStatus255", "01", 1, "alice\n",
     {{offering_user_request("alice"), suc_reply}}, false,
     user_prompt + "<SUC>\n" + password_prompt + end_of_input_line, 255},
    {"EndOfInputAtTheMenuQuitsWithStatusZero", "01", 1, "alice\nsecret\n",
     {{offering_user_request("alice"), suc_reply}, {password_request("secret"), suc_reply}}, false,
     user_prompt + "<SUC>\n" + password_prompt + "<SUC>" + menu + end_of_input_line, 0},
    {"LostConnectionIsReportedWithStatus255", "01", 1, "alice\nsecret\n",
     {{offering_user_request("alice"), ""}}, true,
     user_prompt + "\nThe connection to the server was lost...exiting !!\n", 255},
};

class client_session : public testing::TestWithParam<session_case> {};

TEST_P(client_session, SendsAndPrintsExactly) {
  const session_case& c = GetParam();
  fake_announcer announcer(c.announcement);
  fake_service service([&c](peer& p) {
    for (const exchange& step : c.script) {
      ASSERT_EQ(p.take(step.request.size()), step.request);
      ASSERT_TRUE(p.send(step.reply));
    }
    if (!c.service_hangs_up) {
      EXPECT_EQ(p.take_until_close(), quit_request);
    }
  });
  client_run client;
  client.start();
  client.type(c.input);
  client.close_input();
  EXPECT_EQ(client.wait_exit(), c.status);
  EXPECT_EQ(client.out(), set_up_trace(c.port_received) + c.dialogue);
  EXPECT_EQ(client.err(), "Success\n");
  EXPECT_EQ(client.waits(), set_up_waits);
}

INSTANTIATE_TEST_SUITE_P(Client, client_session, testing::ValuesIn(session_cases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ClientArguments, UsageAndBadAddressesEndWithStatus255) {
  const std::string usage =
      "Usage : client [--tls] [--cacert FILE] [--no-wait] [--max-filesize SIZE] "
      "[--connect-timeout SECONDS] [--reply-timeout SECONDS] <IP Address>\n";
  struct arguments_case {
    std::vector<std::string> args;
    std::string expected;
  };
  const arguments_case cases[] = {
      {{}, usage},
      {{"127.0.0.1", "extra"}, usage},
      {{"--no-wait"}, usage},
      {{"--no-wait", "1.2.3"}, "Not an IPv4 address in dotted-decimal form: 1.2.3\n" + usage},
      {{"1.2.3"}, "Not an IPv4 address in dotted-decimal form: 1.2.3\n" + usage},
      {{"256.0.0.1"}, "Not an IPv4 address in dotted-decimal form: 256.0.0.1\n" + usage},
      {{""}, "Not an IPv4 address in dotted-decimal form: \n" + usage},
      // A host name or an IPv6 address is taken; what is neither is refused as such.
      {{"local_host!"}, "Not a host name, an IPv4 or an IPv6 address: local_host!\n" + usage},
      {{"a-.example"}, "Not a host name, an IPv4 or an IPv6 address: a-.example\n" + usage},
      {{"a..b"}, "Not a host name, an IPv4 or an IPv6 address: a..b\n" + usage},
      {{"[127.0.0.1]"}, "Not a host name, an IPv4 or an IPv6 address: [127.0.0.1]\n" + usage},
      {{"[::1"}, "Not a host name, an IPv4 or an IPv6 address: [::1\n" + usage},
      {{"::g"}, "Not a host name, an IPv4 or an IPv6 address: ::g\n" + usage},
      {{"example.123"}, "Not a host name, an IPv4 or an IPv6 address: example.123\n" + usage},
  };
  for (const arguments_case& c : cases) {
    client_run client;
    client.start(c.args);
    EXPECT_EQ(client.wait_exit(5000ms), 255) << c.expected;
    EXPECT_EQ(client.out(), c.expected);
  }
}

TEST(ClientSetUp, NoWaitConnectsAtOnceAndOtherwiseRunsAsBefore) {
  fake_announcer announcer("15");
  fake_service service([](peer& p) {
    accept_login(p);
    EXPECT_EQ(p.take_until_close(), quit_request);
  });
  client_run client;
  client.start({"--no-wait", "127.0.0.1"});
  client.type("alice\nsecret\n4\n");
  client.close_input();
  EXPECT_EQ(client.wait_exit(), 0);
  EXPECT_EQ(client.out(), set_up_trace(15) + user_prompt + "<SUC>\n" + password_prompt + "<SUC>" +
                              menu + "\nSending choice - 4\n\nExiting...closing the socket !!\n");
  EXPECT_EQ(client.err(), "Success\n");
  EXPECT_TRUE(client.waits().empty());
}

TEST(ClientSetUp, NoAnnouncerEndsWithStatus255BeforeAnyWait) {
  client_run client;
  client.start();
  EXPECT_EQ(client.wait_exit(5000ms), 255);
  EXPECT_EQ(client.out(),
            "\033[2JThe Socket was created\nCalling Connect....\n"
            "Error creating the Socket...exiting !!\n");
  EXPECT_TRUE(client.waits().empty());
}

TEST(ClientSetUp, FailedServiceConnectEndsWithStatus255BeforeAnyPrompt) {
  fake_announcer announcer;
  client_run client;
  client.start();
  client.type("alice\nsecret\n");
  client.close_input();
  EXPECT_EQ(client.wait_exit(), 255);
  EXPECT_EQ(client.out(), set_up_trace(1) + "\n error connecting\n");
  EXPECT_EQ(client.err(), "Connection refused\n");
  EXPECT_EQ(client.waits(), set_up_waits);
}

// A peer that keeps silent: each row ends the client with its message and status 255,
// at the limit given on its command line. Each stand-in: how it meets the client.
enum class stand_in { absent, answers, unanswered, scripted };

// What the file service does once it has accepted the client; client_ended is ready once
// the client has exited.
using service_script = void (*)(peer& p, const std::shared_future<void>& client_ended);

struct silent_case {
  const char* name;
  std::vector<std::string> options;
  stand_in announcer;  // answers: with "01"; scripted: accepts and never sends
  stand_in service;
  service_script script;
  std::string input;
  std::size_t upload_size;  // a local file "bulk" of this size, when not 0
  std::string out_end;      // how the client's output ends
  std::string err = "Success\n";
};

void PrintTo(const silent_case& c, std::ostream* os) { *os << c.name; }

const std::string went_silent = "\nThe server went silent: nothing moved for 1 s...exiting !!\n";
const std::string accepted_by_announcer =
    "\033[2JThe Socket was created\nCalling Connect....\n"
    "The connection was accepted with the server 127.0.0.1...\n";

void takes_until_close(peer& p, const std::shared_future<void>&) { p.take_until_close(30000ms); }

const silent_case silent_cases[] = {
    {"AnnouncerThatSendsNothing", {"--reply-timeout", "1"}, stand_in::scripted, stand_in::absent,
     nullptr, "", 0,
     accepted_by_announcer + "\nThe announcer went silent: nothing came for 1 s...exiting !!\n", ""},
    {"AnnouncerThatNeverAnswersTheConnect", {"--connect-timeout", "1"}, stand_in::unanswered,
     stand_in::absent, nullptr, "", 0,
     "\033[2JThe Socket was created\nCalling Connect....\nNo answer from the announcer within 1 s\n"
     "Error creating the Socket...exiting !!\n", ""},
    {"FileServiceThatNeverAnswersTheConnect", {"--connect-timeout", "1"}, stand_in::answers,
     stand_in::unanswered, nullptr, "", 0, set_up_trace(1) + "\n error connecting\n",
     "Connection timed out\n"},
    {"FileServiceThatNeverAnswersTheTlsHandshake", {"--tls", "--connect-timeout", "1"},
     stand_in::answers, stand_in::scripted, takes_until_close, "", 0,
     set_up_trace(1) + "TLS: handshake failed: no TLS answer within 1 seconds (a plain server?)\n"},
    {"FileServiceThatNeverReplies", {"--reply-timeout", "1"}, stand_in::answers, stand_in::scripted,
     takes_until_close, "alice\n", 0, set_up_trace(1) + user_prompt + went_silent},
    {"FileServiceThatStallsInTheMiddleOfADownload", {"--reply-timeout", "1"}, stand_in::answers,
     stand_in::scripted,
     [](peer& p, const std::shared_future<void>&) {
       accept_login(p);
       EXPECT_EQ(p.take_through("<EOC>"s + '\0'), file_request('r', "part"));
       p.send(std::string(suc_reply) + "the first bytes");
       p.take_until_close(30000ms);
     },
     "alice\nsecret\n2\npart\n", 0, "\nBuffer - r part\n" + went_silent},
    {"FileServiceThatTakesNothingOfAnUpload", {"--reply-timeout", "1"}, stand_in::answers,
     stand_in::scripted,
     [](peer& p, const std::shared_future<void>& client_ended) {
       accept_login(p);
       EXPECT_EQ(p.take_through("<EOC>"s + '\0'), file_request('w', "bulk"));
       p.send(suc_reply);
       // More than the socket buffers of both sides hold stays unread.
       client_ended.wait_for(30000ms);
     },
     "alice\nsecret\n3\nbulk\n", 64 << 20, "Main Menu:- " + went_silent},
};

class silent_peer : public testing::TestWithParam<silent_case> {};

TEST_P(silent_peer, EndsTheClientWithItsMessageAndStatus255) {
  const silent_case& c = GetParam();
  client_run client;
  if (c.upload_size != 0) write_text(client.local("bulk"), std::string(c.upload_size, 'x'));
  const std::set<std::string> local_before = client.local_names();
  std::promise<void> ended;
  const std::shared_future<void> client_ended = ended.get_future().share();
  std::optional<fake_announcer> announcer;
  std::optional<scripted_port> silent_announcer;
  std::optional<unanswered_port> unanswered_announcer;
  if (c.announcer == stand_in::answers) announcer.emplace();
  if (c.announcer == stand_in::scripted)
    silent_announcer.emplace(15000, "the announcer", [](peer& p) { p.take_until_close(30000ms); });
  if (c.announcer == stand_in::unanswered) unanswered_announcer.emplace(15000);
  ASSERT_TRUE(!unanswered_announcer || unanswered_announcer->ok());
  std::optional<fake_service> service;
  std::optional<unanswered_port> unanswered_service;
  if (c.service == stand_in::scripted)
    service.emplace([&c, client_ended](peer& p) { c.script(p, client_ended); });
  if (c.service == stand_in::unanswered) unanswered_service.emplace(15001);
  ASSERT_TRUE(!unanswered_service || unanswered_service->ok());
  std::vector<std::string> args = c.options;
  args.push_back("127.0.0.1");
  client.start(args);
  client.type(c.input);  // the input stays open: the client ends on its own
  const std::optional<int> status = client.wait_exit(20000ms);
  ended.set_value();
  EXPECT_EQ(status, 255);
  EXPECT_TRUE(client.out().ends_with(c.out_end)) << client.out();
  EXPECT_EQ(client.err(), c.err);
  EXPECT_EQ(client.local_names(), local_before);
}

INSTANTIATE_TEST_SUITE_P(Client, silent_peer, testing::ValuesIn(silent_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The reply timeout bounds the waits for the server, never the wait for the user.
TEST(ClientSetUp, AUserWhoTypesSlowlyIsNotTimedOut) {
  fake_announcer announcer;
  fake_service service([](peer& p) {
    accept_login(p);
    EXPECT_EQ(p.take_until_close(30000ms), quit_request);
  });
  client_run client;
  client.start({"--reply-timeout", "1", "127.0.0.1"});
  client.type("alice\nsecret\n");
  ASSERT_TRUE(client.shows(menu));
  // Longer at the menu than the server may keep silent.
  EXPECT_EQ(client.wait_exit(2500ms), std::nullopt);
  client.type("4\n");
  EXPECT_EQ(client.wait_exit(), 0);
}

// How a test runs the client: the real program, or its core in a forked child; either
// with --no-wait.
enum class client_kind { binary, core };

// The client on a pseudo-terminal, as a person at a terminal runs it, with --no-wait.
int run_on_terminal(client_kind kind) {
  std::string binary = client_binary();
  std::string no_wait = "--no-wait";
  std::string address = "127.0.0.1";
  if (kind == client_kind::core) {
    char* argv[] = {binary.data(), no_wait.data(), address.data(), nullptr};
    return client::run_client(3, argv, [](std::chrono::seconds) {});
  }
  ::execl(binary.c_str(), binary.c_str(), no_wait.c_str(), address.c_str(), nullptr);
  return 127;
}

// The signal that ends the client at its second password prompt (Ctrl-C, or a kill),
// and how the client runs.
struct terminal_case {
  int ending_signal;
  client_kind kind;
};

void PrintTo(const terminal_case& c, std::ostream* os) {
  *os << sigabbrev_np(c.ending_signal) << (c.kind == client_kind::binary ? " program" : " core");
}

class terminal_session : public testing::TestWithParam<terminal_case> {};

TEST_P(terminal_session, PasswordIsNotEchoedAndTheTerminalIsRestoredAlsoWhenASignalEndsIt) {
  const terminal_case& c = GetParam();
  fake_announcer announcer;
  fake_service service([](peer& p) {
    ASSERT_EQ(p.take(50), offering_user_request("alice"));
    ASSERT_TRUE(p.send(suc_reply));
    ASSERT_EQ(p.take(50), password_request("secret"));
    ASSERT_TRUE(p.send(err_reply));
    ASSERT_EQ(p.take(50), offering_user_request("bob"));
    ASSERT_TRUE(p.send(suc_reply));
  });
  temp_dir dir;
  terminal_program client(dir.path().string(), [&c] { return run_on_terminal(c.kind); });
  ASSERT_TRUE(client.started());

  client.screen_until("Please enter the UserName - ", client_arrival);
  ASSERT_TRUE(client.echo_becomes(true, 0ms));
  client.type("alice\n");
  client.screen_until("Please enter the Password - ", 5000ms);
  // Typing before echo is off would show the password, so wait for it.
  ASSERT_TRUE(client.echo_becomes(false, 5000ms));
  client.type("secret\n");

  const std::string screen = client.screen_until("Please enter the UserName - ", 5000ms);
  EXPECT_NE(screen.find("UserName - alice\r\n"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Password - \r\n<ERR>"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("secret"), std::string::npos) << screen;
  EXPECT_TRUE(client.echo_becomes(true, 0ms)) << "echo stays off after the password";

  client.type("bob\n");
  client.screen_until("Please enter the Password - ", 5000ms);
  ASSERT_TRUE(client.echo_becomes(false, 5000ms));
  ASSERT_EQ(::kill(client.pid(), c.ending_signal), 0);
  EXPECT_EQ(client.wait_exit(5000ms), 128 + c.ending_signal);
  EXPECT_TRUE(client.echo_becomes(true, 0ms)) << "the signal left the terminal without echo";
}

// Ctrl-C on the real program; a kill on the core.
INSTANTIATE_TEST_SUITE_P(Client, terminal_session,
                         testing::Values(terminal_case{SIGINT, client_kind::binary},
                                         terminal_case{SIGTERM, client_kind::core}),
                         [](const auto& info) {
                           return std::string(sigabbrev_np(info.param.ending_signal)) +
                                  (info.param.kind == client_kind::binary ? "_program" : "_core");
                         });

// The client cannot dump core nor be traced or read by its own user, for its whole life:
// from before the password is typed to the end. It runs as an ordinary user, as root
// passes those checks whatever a process asks for.
TEST(RealProgram, TheClientCannotBeDumpedNorReadByItsUser) {
  const fake_announcer announcer;
  const fake_service service([](peer& p) {
    accept_login(p);
    p.take_until_close();
  });
  temp_dir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  child_process client(
      [] {
        if (!become_ordinary_user()) return 126;
        ::execl(client_binary().c_str(), client_binary().c_str(), "--no-wait", "127.0.0.1",
                nullptr);
        return 127;
      },
      dir.path().string(), dir / "out", dir / "err");
  ASSERT_TRUE(wait_for_text(dir / "out", user_prompt)) << read_text(dir / "err");
  EXPECT_TRUE(not_dumpable(client.pid(), ordinary_user()));
  ASSERT_TRUE(client.write_stdin("alice\nsecret\n"));
  ASSERT_TRUE(wait_for_text(dir / "out", menu));
  EXPECT_TRUE(not_dumpable(client.pid(), ordinary_user()));
  ASSERT_TRUE(client.write_stdin("4\n"));
  EXPECT_EQ(client.wait_exit(10000ms), 0);
}

// The real program as a user runs it, without --no-wait: it reaches the file service only
// after its waits of 2 and 12 seconds (this is the one test that spends them).
TEST(RealServices, LogInAfterARefusedPasswordAndQuit) {
  running_server server("alice secret u\n");
  temp_dir dir;
  child_process announcer({announcer_binary()}, dir.path().string(), dir / "announcer.log",
                          dir / "announcer.err");
  ASSERT_TRUE(wait_for_text(dir / "announcer.log", "Announcing port 01 on TCP port 15000\n"));
  // Taken before the client starts and after its connection is seen: the time between
  // is never shorter than the client's waits.
  const auto started = std::chrono::steady_clock::now();
  child_process client({client_binary(), "127.0.0.1"}, dir.path().string(), dir / "out",
                       dir / "err");
  client.write_stdin("alice\n" + long_name(48) + "\nalice\nsecret\n4\n");
  client.close_stdin();
  ASSERT_TRUE(wait_for_text(server.trace_path(), "Accept - accepting a new connection....\n",
                            client_run_time));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(2 + 12));
  EXPECT_EQ(client.wait_exit(client_run_time), 0);
  EXPECT_EQ(read_text(dir / "out"),
            set_up_trace(1) + user_prompt + "<SUC>\n" + password_prompt + refused_password +
                invalid_try + user_prompt + "<SUC>\n" + password_prompt + "<SUC>" + extended_menu +
                "\nSending choice - 4\n\nExiting...closing the socket !!\n");
  EXPECT_EQ(read_text(dir / "announcer.log"),
            "Announcing port 01 on TCP port 15000\nAnnounced port 01 to 127.0.0.1\n");
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nverify_user verified....\n"
                            "server - before recv \nMessage recieved: q<EOC>\n"
                            "Waiting for a new conection....\n"))
      << server.trace();
}

}  // namespace

}  // namespace fsrv::test
