// The client run by scripts: commands after the address and batch files, run in one
// session; credentials from the options, the environment or a password file, never asked
// for without a terminal; one exit status per kind of failure; standard output for what
// ls lists and nothing else. The real programs, plain and over TLS, and scripted services
// for what a real server does not do on demand (a cut, a dropped upload, the extended
// protocol's refusals).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/commands.h"
#include "protocol/extended.h"
#include "support/certs.h"
#include "support/extended_peer.h"
#include "support/fake_services.h"
#include "support/harness.h"
#include "support/process_faults.h"
#include "support/script_client.h"
#include "support/terminal.h"

namespace fsrv::test {

using namespace std::chrono_literals;
using client::verb;

namespace {

// ---- Reading the commands -------------------------------------------------------------

struct parse_case {
  const char* name;
  std::string batch;
  // Each command as "verb|name|target", or the fault as "line: part of its message".
  std::vector<std::string> commands;
  std::string fault;
};

std::string shown(const client::command& c) {
  const char* words[] = {"ls", "get", "put"};
  return std::string(words[static_cast<int>(c.what)]) + "|" + c.name + "|" + c.target;
}

TEST(CommandParsing, BatchLinesAreSplitAsAShellSplitsThemAndFaultsNameTheirLine) {
  const parse_case cases[] = {
      {"Forms", "ls\nget a\nget dir/b c\nput d\nput /tmp/e f\n",
       {"ls||", "get|a|a", "get|dir/b|c", "put|d|d", "put|/tmp/e|f"}, ""},
      {"DefaultsAreTheLastPart", "get sub/r.pdf\nput ../up/n.txt\n",
       {"get|sub/r.pdf|r.pdf", "put|../up/n.txt|n.txt"}, ""},
      {"CommentsBlankLinesAndCr", "# the reports\n\n   \nls # all\r\nget a#b\n",
       {"ls||", "get|a#b|a#b"}, ""},
      {"Quotes", "get 'a b' \"c \\\"d\\\" \\\\e\"\nput x\\ y 'it''s'\nget \"$HOME\" '\\n'\n",
       {"get|a b|c \"d\" \\e", "put|x y|its", "get|$HOME|\\n"}, ""},
      {"CommandWordsAreNamesAfterTheFirst", "get get ls\n", {"get|get|ls"}, ""},
      {"EmptyQuotedName", "get ''\n", {}, "1: get NAME [LOCAL]: an empty name"},
      {"UnknownCommand", "ls\n\nfetch a\n", {}, "3: unknown command 'fetch'"},
      {"OpenQuote", "ls\nget 'a b\n", {}, "2: the quote ' is not closed"},
      {"BackslashAtTheEnd", "get a\\\n", {}, "1: a backslash at the end of the line"},
      {"NulByte", std::string("get a\0b\n", 8), {}, "1: a NUL byte"},
      {"EscapedNulByte", std::string("get a\\\0b\n", 9), {}, "1: a NUL byte"},
      {"TwoCrsEndingALine", "ls\r\nget a\r\r\n", {}, "2: a control byte (0x0d)"},
      {"EscapeInAName", "get 'a\x1b[2J'\n", {}, "1: a control byte (0x1b)"},
      {"EscapedControlByte", "get a\\\x07 b\n", {}, "1: a control byte (0x07)"},
      {"TabInQuotes", "put \"a\tb\"\n", {}, "1: a control byte (0x09)"},
      {"DelBetweenWords", "get a \x7f b\n", {}, "1: a control byte (0x7f)"},
      {"LsTakesNoName", "ls x\n", {}, "1: ls takes no name"},
      {"TooManyNames", "put a b c\n", {}, "1: put LOCAL [NAME]: give at most two names"},
      {"NoName", "\nget\n", {}, "2: get NAME [LOCAL]: give a name"},
      {"ServerNameTooLong", "put a " + std::string(42, 'n') + "\n", {}, "1: put LOCAL [NAME]: the name"},
      {"ServerNameHoldsEoc", "get a<EOC>b\n", {}, "1: get NAME [LOCAL]: the name 'a<EOC>b' holds <EOC>"},
      {"EndsInASlash", "get dir/\n", {}, "1: get NAME [LOCAL]: 'dir/' ends in '/'"},
  };
  for (const parse_case& c : cases) {
    SCOPED_TRACE(c.name);
    const client::parsed_commands parsed = client::parse_batch(c.batch);
    if (!c.fault.empty()) {
      ASSERT_FALSE(parsed);
      const std::string got = std::to_string(parsed.failure().line) + ": " + parsed.failure().message;
      EXPECT_TRUE(got.starts_with(c.fault)) << got;
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.failure().line << ": " << parsed.failure().message;
    std::vector<std::string> got;
    for (const client::command& command : *parsed) got.push_back(shown(command));
    EXPECT_EQ(got, c.commands);
  }
}

TEST(CommandParsing, EachCommandWordOfTheCommandLineBeginsTheNextCommand) {
  const client::parsed_commands parsed =
      client::parse_command_words({"get", "a", "get", "b", "local b", "put", "c", "ls"});
  ASSERT_TRUE(parsed);
  std::vector<std::string> got;
  for (const client::command& command : *parsed) got.push_back(shown(command));
  EXPECT_EQ(got, (std::vector<std::string>{"get|a|a", "get|b|local b", "put|c|c", "ls||"}));
  const client::parsed_commands wrong = client::parse_command_words({"get", "a", "b", "c"});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.failure().message, "get NAME [LOCAL]: give at most two names");
}

// ---- The real programs ----------------------------------------------------------------

constexpr std::string_view passwd = "alice secret s\nbob secret u\n";
const std::string hello = "Hello from the server.\n";

std::set<std::string> lines_of(const std::string& text) {
  std::set<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  return lines;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// The summary line of a transfer: "get hello.txt: 23 B in 0.00 s, 1.2 MB/s".
std::string summary_pattern(const std::string& label, const std::string& size) {
  return label + ": " + size + R"( in \d+\.\d\d s, \d+(\.\d)? [kMGT]?B/s)" + "\n";
}

// One row of the table of command forms: the command words, what standard output holds
// (the listed names as a set, when the row lists), what the error output holds (a regular
// expression for the whole of it), and the files each side has after it.
struct form_case {
  const char* name;
  std::vector<std::string> args;  // after the connection options and the address
  std::optional<std::set<std::string>> listed;
  std::string err;  // a regular expression
  std::vector<std::pair<std::string, std::string>> local_files;   // name, content
  std::vector<std::pair<std::string, std::string>> served_files;  // name, content
};

const std::string up = "to the server\n";

std::vector<form_case> form_cases() {
  const std::set<std::string> served{"config", "passwd", "hello.txt"};
  return {
      {"Ls", {"ls"}, served, "", {}, {}},
      {"Get", {"get", "hello.txt"}, std::nullopt, summary_pattern("get hello.txt", "23 B"),
       {{"hello.txt", hello}}, {}},
      {"GetIntoLocal", {"get", "hello.txt", "copy of hello"}, std::nullopt,
       summary_pattern("get hello.txt", "23 B"), {{"copy of hello", hello}}, {}},
      {"Put", {"put", "up.txt"}, std::nullopt, summary_pattern("put up.txt", "14 B"), {},
       {{"up.txt", up}}},
      {"PutAsName", {"put", "up.txt", "stored.txt"}, std::nullopt,
       summary_pattern("put up.txt", "14 B"), {}, {{"stored.txt", up}}},
      {"SeveralInARow", {"get", "hello.txt", "a", "put", "up.txt", "ls", "get", "up.txt", "b"},
       std::set<std::string>{"config", "passwd", "hello.txt", "up.txt"},
       summary_pattern("get hello.txt", "23 B") + summary_pattern("put up.txt", "14 B") +
           summary_pattern("get up.txt", "14 B"),
       {{"a", hello}, {"b", up}}, {{"up.txt", up}}},
      {"Quiet", {"-q", "get", "hello.txt", "put", "up.txt"}, std::nullopt, "", {{"hello.txt", hello}},
       {{"up.txt", up}}},
      // The menu's trace of the protocol, on the error output alone.
      {"Verbose", {"--verbose", "get", "hello.txt"}, std::nullopt,
       R"([^]*Please enter the UserName - <SUC>\n[^]*Received File - hello.txt\n)" +
           summary_pattern("get hello.txt", "23 B") + R"(\nExiting...closing the socket !!\n)",
       {{"hello.txt", hello}}, {}},
  };
}

void PrintTo(const form_case& c, std::ostream* os) { *os << c.name; }

// How a run reaches the real server: over TLS or not, in the plain protocol or the
// extended one.
struct transport {
  bool tls = false;
  bool plain = false;  // --plain-protocol
};

std::string name_of(const transport& t) {
  return std::string(t.tls ? "Tls" : "Tcp") + (t.plain ? "Plain" : "Extended");
}

const transport transports[] = {{false, true}, {false, false}, {true, true}, {true, false}};

// The real server, plain or over TLS, and the connection options that reach it.
class real_service {
 public:
  explicit real_service(transport t) : pki_(keys_) {
    const bool tls = t.tls;
    if (t.plain) options_.push_back("--plain-protocol");
    std::string config = "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n";
    if (tls) {
      EXPECT_TRUE(pki_.ok() && pki_.issue("server", "127.0.0.1"));
      config += pki_.settings("server");
      options_.insert(options_.end(), {"--cacert", pki_.ca()});
    }
    options_.push_back("--port=15001");
    server_.emplace(passwd, 15001, config);
    write_text(server_->served("hello.txt"), hello);
  }
  running_server& server() { return *server_; }
  // The options, the address, then args.
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> all = options_;
    all.push_back("127.0.0.1");
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  const test_pki& pki() const { return pki_; }

 private:
  temp_dir keys_;
  test_pki pki_;
  std::vector<std::string> options_;
  std::optional<running_server> server_;
};

class command_forms : public testing::TestWithParam<std::tuple<transport, form_case>> {};

TEST_P(command_forms, RunInOneSessionAndWriteOnlyWhatTheyYield) {
  const auto& [how, c] = GetParam();
  real_service service(how);
  script_client client;
  write_text(client.local("up.txt"), up);
  const run_outcome o = client.run(service.command(c.args));
  EXPECT_EQ(o.status, 0) << o.err;
  if (c.listed) {
    // An extended listing leaves out the files the server never serves.
    std::set<std::string> listed = *c.listed;
    if (!how.plain) {
      listed.erase("config");
      listed.erase("passwd");
    }
    EXPECT_EQ(lines_of(o.out), listed) << o.out;
  } else {
    EXPECT_EQ(o.out, "");
  }
  EXPECT_TRUE(std::regex_match(o.err, std::regex(c.err))) << o.err;
  for (const auto& [name, content] : c.local_files) EXPECT_EQ(read_text(client.local(name)), content);
  for (const auto& [name, content] : c.served_files)
    EXPECT_EQ(read_text(service.server().served(name)), content);
  // One session: one login, and the quit at its end.
  EXPECT_TRUE(wait_for_text(service.server().trace_path(), "Message recieved: q<EOC>\n"))
      << service.server().trace();
  const std::string trace = service.server().trace();
  std::size_t logins = 0;
  for (std::size_t at = 0; (at = trace.find("verify_user verified", at)) != std::string::npos; ++at)
    ++logins;
  EXPECT_EQ(logins, 1u) << trace;
}

INSTANTIATE_TEST_SUITE_P(
    Transports, command_forms,
    testing::Combine(testing::ValuesIn(transports), testing::ValuesIn(form_cases())),
    [](const testing::TestParamInfo<command_forms::ParamType>& info) {
      return name_of(std::get<0>(info.param)) + std::get<1>(info.param).name;
    });

// The default way in, through the announcer, without its waits.
TEST(CommandRuns, GoThroughTheAnnouncerWithoutWaiting) {
  running_server server(passwd);
  write_text(server.served("hello.txt"), hello);
  temp_dir dir;
  child_process announcer({announcer_binary()}, dir.path().string(), dir / "announcer.log",
                          dir / "announcer.err");
  ASSERT_TRUE(wait_for_text(dir / "announcer.log", "Announcing port 01 on TCP port 15000\n"));
  script_client client;
  const auto started = std::chrono::steady_clock::now();
  const run_outcome o = client.run({"127.0.0.1", "get", "hello.txt"});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_text(client.local("hello.txt")), hello);
}

// ---- Exit statuses ----------------------------------------------------------------------

// One row per failure: the status it ends with, and the line that says why.
struct failure_case {
  const char* name;
  std::vector<std::string> args;  // after the address
  credentials_env env;
  int status;
  std::string said;  // part of the error output
  bool connects = true;  // whether the server sees a connection at all
  std::string said_extended = {};  // in an extended session, when it says otherwise
};

// "refused by the server" in a plain session, the server's reason in an extended one.
std::string refused_line(const char* label, const char* reason) {
  return std::string("fsrv-client: ") + label + ": Refused: " + reason + "\n";
}

class exit_statuses : public testing::TestWithParam<bool> {};

TEST_P(exit_statuses, EachFailureHasItsStatusAndItsLine) {
  const bool plain = GetParam();
  real_service service({false, plain});
  script_client client;
  write_text(client.local("up.txt"), up);
  const failure_case cases[] = {
      {"NotFound", {"get", "missing"}, {}, 5, "fsrv-client: get missing: refused by the server\n",
       true, refused_line("get missing", "no such file: missing")},
      // Bob is no special user: the server refuses his upload.
      {"UploadRefused", {"put", "up.txt"}, {"bob", "secret"}, 5,
       "fsrv-client: put up.txt: refused by the server\n", true,
       refused_line("put up.txt", "only special users may upload")},
      {"LoginRefused", {"ls"}, {"alice", "wrong"}, 4, "fsrv-client: login refused for alice\n"},
      {"LocalFileMissing", {"put", "nowhere.txt"}, {}, 6,
       "fsrv-client: put nowhere.txt: cannot open nowhere.txt: No such file or directory\n", true},
      {"LocalDirectoryMissing", {"get", "hello.txt", "no/such/dir"}, {}, 6,
       "fsrv-client: get hello.txt: cannot create no/such/dir: No such file or directory\n"},
      {"UsageLsWithAName", {"ls", "hello.txt"}, {}, 2,
       "fsrv-client: ls takes no name (see fsrv-client --help)\n", false},
      {"UsageTooManyNames", {"get", "a", "b", "c"}, {}, 2,
       "fsrv-client: get NAME [LOCAL]: give at most two names (see fsrv-client --help)\n", false},
      {"NoUser", {"ls"}, {std::nullopt, "secret"}, 2,
       "fsrv-client: no user name: give --user NAME or set FSRV_USER (standard input is not a "
       "terminal, so none is asked for)\n",
       false},
      {"NoPassword", {"ls"}, {"alice", std::nullopt}, 2,
       "fsrv-client: no password: give --password-file FILE or set FSRV_PASSWORD (standard input "
       "is not a terminal, so none is asked for)\n",
       false},
      {"UserOptionOverTheEnvironment", {"--user", "bob", "put", "up.txt"}, {}, 5,
       "fsrv-client: put up.txt: refused by the server\n", true,
       refused_line("put up.txt", "only special users may upload")},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = service.server().trace().size();
    const run_outcome o = client.run(service.command(c.args), c.env);
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(contains(o.err, plain || c.said_extended.empty() ? c.said : c.said_extended)) << o.err;
    EXPECT_EQ(o.out, "");
    const std::string trace = service.server().trace().substr(before);
    EXPECT_EQ(contains(trace, "Accept - accepting a new connection"), c.connects) << trace;
  }
  EXPECT_FALSE(std::filesystem::exists(service.server().served("nowhere.txt")));
}

INSTANTIATE_TEST_SUITE_P(Protocols, exit_statuses, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Plain" : "Extended";
                         });

TEST(ExitStatuses, NoConnectionAndNoTlsAreStatus3) {
  script_client client;
  // Nothing listens.
  run_outcome o = client.run({"--port", "15009", "127.0.0.1", "ls"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err,
            "fsrv-client: no connection to the file service at 127.0.0.1 port 15009: connect: "
            "Connection refused\n");
  o = client.run({"127.0.0.1", "ls"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err,
            "fsrv-client: no connection to the announcer at 127.0.0.1 port 15000: connect: "
            "Connection refused\n");
  // A certificate for another address.
  temp_dir keys;
  test_pki pki(keys);
  ASSERT_TRUE(pki.ok() && pki.issue("elsewhere", "127.0.0.2"));
  running_server server(passwd, 15001,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\n" + pki.settings("elsewhere"));
  o = client.run({"--cacert", pki.ca(), "-p", "15001", "127.0.0.1", "ls"});
  EXPECT_EQ(o.status, 3);
  EXPECT_EQ(o.err, "fsrv-client: TLS: name mismatch: the certificate does not name 127.0.0.1\n");
  EXPECT_EQ(o.out, "");
}

// A download the service cuts midway, and an upload the service drops (it ends the
// session instead of reading on, as a server does that cannot store it): a failed
// transfer, never reported done, though the plain protocol answers no upload.
TEST(ExitStatuses, ACutDownloadAndADroppedUploadAreStatus7) {
  script_client client;
  write_text(client.local("up.txt"), up);
  {
    fake_service service([](peer& p) {
      accept_login(p);
      EXPECT_EQ(p.take(file_request('r', "big").size()), file_request('r', "big"));
      p.send(std::string(suc_reply) + std::string(100000, 'x'));
    });
    const run_outcome o = client.run({"-p", "15001", "127.0.0.1", "get", "big", "get", "more"});
    EXPECT_EQ(o.status, 7);
    EXPECT_EQ(o.err, "fsrv-client: get big: the connection to the server was lost\n");
    EXPECT_FALSE(std::filesystem::exists(client.local("big")));
  }
  {
    fake_service service([](peer& p) {
      accept_login(p);
      EXPECT_EQ(p.take(file_request('w', "up.txt").size()), file_request('w', "up.txt"));
      p.send(suc_reply);
      EXPECT_EQ(p.take_through(marker_bytes), up + std::string(marker_bytes));
      // What comes next is the client's check that the upload was stored.
      EXPECT_EQ(p.take(list_request.size()), list_request);
    });
    const run_outcome o = client.run({"-p", "15001", "127.0.0.1", "put", "up.txt"});
    EXPECT_EQ(o.status, 7);
    EXPECT_TRUE(contains(o.err, "fsrv-client: put up.txt: the server ended the session: the "
                                "upload of up.txt was not stored\n"))
        << o.err;
    EXPECT_FALSE(contains(o.err, "put up.txt: 14 B")) << o.err;
  }
}

// ---- Batch files ----------------------------------------------------------------------

TEST(BatchFiles, StopAtTheFirstFailureUnlessToldToKeepGoing) {
  real_service service({false, true});
  script_client client;
  write_text(client.local("up.txt"), up);
  write_text(client.local("jobs"),
             "# fetch, then a refusal, then more\n"
             "get hello.txt 'first copy'\n"
             "\n"
             "get \"no such file\"\n"
             "put up.txt \"up two\"   # stored as up two\n"
             "get nothing\n"
             "get hello.txt second\\ copy\n");
  run_outcome o = client.run(service.command({"--batch", "jobs"}));
  EXPECT_EQ(o.status, 5);
  EXPECT_TRUE(std::regex_match(o.err, std::regex(summary_pattern("get hello.txt", "23 B") +
                                                 "fsrv-client: get no such file: refused by the server\n")))
      << o.err;
  EXPECT_EQ(read_text(client.local("first copy")), hello);
  EXPECT_FALSE(std::filesystem::exists(service.server().served("up two")));
  // Going on: every line runs, and the status is still the first failure's.
  o = client.run(service.command({"-b", "jobs", "--keep-going"}));
  EXPECT_EQ(o.status, 5);
  EXPECT_TRUE(contains(o.err, "fsrv-client: get no such file: refused by the server\n")) << o.err;
  EXPECT_TRUE(contains(o.err, "fsrv-client: get nothing: refused by the server\n")) << o.err;
  EXPECT_EQ(read_text(service.server().served("up two")), up);
  EXPECT_EQ(read_text(client.local("second copy")), hello);
  // From standard input.
  o = client.run(service.command({"--batch=-"}), {}, "ls\nget hello.txt third\n");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(lines_of(o.out), (std::set<std::string>{"config", "passwd", "hello.txt", "up two"}));
  EXPECT_EQ(read_text(client.local("third")), hello);
}

TEST(BatchFiles, AFaultIsAUsageErrorWithItsLineBeforeAnythingIsSent) {
  real_service service({false, false});
  script_client client;
  write_text(client.local("jobs"), "ls\nget hello.txt\nput 'unclosed\nls\n");
  run_outcome o = client.run(service.command({"--batch", "jobs"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "fsrv-client: jobs:3: the quote ' is not closed\n");
  o = client.run(service.command({"--batch", "missing-jobs"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "fsrv-client: --batch missing-jobs: open: No such file or directory\n");
  EXPECT_FALSE(contains(service.server().trace(), "Accept - accepting a new connection"));
  EXPECT_FALSE(std::filesystem::exists(client.local("hello.txt")));
}

// ---- Credentials ----------------------------------------------------------------------

TEST(Credentials, APasswordFileOnlyItsOwnerMayReadCounts) {
  real_service service({false, false});
  script_client client;
  const std::string file = client.dir() / "password";
  struct mode_case {
    const char* name;
    std::optional<mode_t> mode;  // none: no file
    std::string content;
    int status;
    std::string err;
  };
  const mode_case cases[] = {
      {"Owner", 0600, "secret\nsecond line\n", 0, ""},
      {"OwnerReadOnlyWithoutNewline", 0400, "secret", 0, ""},
      // Saved on Windows: the CR goes with the newline, as in the server's config.
      {"SavedWithCrLf", 0600, "secret\r\nsecond line\r\n", 0, ""},
      {"GroupMayRead", 0640, "secret\n", 2,
       "fsrv-client: --password-file " + file + ": permissions 0640 are too open: it must be "
       "readable by its owner only (chmod 600 " + file + ")\n"},
      {"OthersMayRead", 0644, "secret\n", 2, "permissions 0644 are too open"},
      {"WrongPassword", 0600, "wrong\n", 4, "fsrv-client: login refused for alice\n"},
      {"Empty", 0600, "\n", 2, "fsrv-client: --password-file " + file + ": holds no password\n"},
      {"Missing", std::nullopt, "", 2,
       "fsrv-client: --password-file " + file + ": open: No such file or directory\n"},
  };
  for (const mode_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(file);
    if (c.mode) {
      write_text(file, c.content);
      ASSERT_EQ(::chmod(file.c_str(), *c.mode), 0);
    }
    // The file counts over FSRV_PASSWORD.
    const run_outcome o = client.run(service.command({"--password-file", file, "ls"}), {"alice", "wrong"});
    EXPECT_EQ(o.status, c.status) << o.err;
    EXPECT_TRUE(c.err.empty() ? o.err.empty() : contains(o.err, c.err)) << o.err;
  }
  // A directory is no password file.
  const run_outcome o = client.run(service.command({"--password-file", client.cwd(), "ls"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(contains(o.err, ": not a regular file\n")) << o.err;
}

// On a terminal, what is missing is asked for there, on the error output, the password
// without echo; nothing of it reaches standard output, and the echo comes back.
TEST(Credentials, OnATerminalTheMissingOnesAreAskedFor) {
  real_service service({false, false});
  script_client client;
  const std::vector<std::string> args = service.command({"get", "hello.txt"});
  terminal_program run(client.cwd(), [&args] {
    ::unsetenv("FSRV_USER");
    ::unsetenv("FSRV_PASSWORD");
    std::vector<std::string> argv{client_binary()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> words;
    for (std::string& a : argv) words.push_back(a.data());
    words.push_back(nullptr);
    ::execv(words[0], words.data());
    return 127;
  });
  ASSERT_TRUE(run.started());
  run.screen_until("User name: ", 10000ms);
  ASSERT_TRUE(run.echo_becomes(true, 0ms));
  run.type("alice\n");
  run.screen_until("Password for alice: ", 5000ms);
  // Typing before echo is off would show the password, so wait for it.
  ASSERT_TRUE(run.echo_becomes(false, 5000ms));
  run.type("secret\n");
  EXPECT_EQ(run.wait_exit(10000ms), 0);
  const std::string screen = run.screen_until("B/s\r\n", 5000ms);
  EXPECT_TRUE(std::regex_match(screen, std::regex("User name: alice\r\nPassword for alice: \r\n"
                                                  "get hello.txt: 23 B in .*B/s\r\n")))
      << screen;
  EXPECT_TRUE(run.echo_becomes(true, 0ms)) << "echo stays off after the password";
  EXPECT_EQ(read_text(client.local("hello.txt")), hello);
}

// A password is never taken from the command line, where ps and the shell's history
// show it: --password, and any name cut short that --password or --password-file would
// answer to, is refused by the name typed, with where a password may come from; its
// value is never shown, and nothing is sent.
TEST(Credentials, APasswordOptionIsRefusedByNameAndItsValueNeverShown) {
  running_server server(passwd);
  constexpr std::string_view secret = "Swordfish-4471";
  const std::string value(secret);
  struct option_case {
    std::vector<std::string> words;  // before the connection options
    std::string named;
  };
  const option_case cases[] = {
      {{"--password", value}, "--password"},
      {{"--password=" + value}, "--password"},
      {{"--pass", value}, "--pass"},
      {{"--passw=" + value}, "--passw"},
      {{"--pa", value}, "--pa"},
      {{"--password-", value}, "--password-"},
      {{"--password-fil=" + value}, "--password-fil"},
  };
  script_client client;
  for (const option_case& c : cases) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> args = c.words;
    args.insert(args.end(), {"--port=15001", "127.0.0.1", "ls"});
    const run_outcome o = client.run(args, {"alice", std::nullopt});
    EXPECT_EQ(o.status, 2) << o.err;
    EXPECT_TRUE(o.err.starts_with("fsrv-client: " + c.named +
                                  ": a password is never taken from the command line, where "
                                  "others may see it: give --password-file FILE (spelled in "
                                  "full) or set FSRV_PASSWORD\n"))
        << o.err;
    EXPECT_FALSE(contains(o.err + o.out, secret)) << o.err;
  }
  // Without its value, at the end.
  const run_outcome o = client.run({"--port=15001", "127.0.0.1", "ls", "--password"});
  EXPECT_EQ(o.status, 2) << o.err;
  EXPECT_TRUE(o.err.starts_with("fsrv-client: --password: a password is never taken")) << o.err;
  EXPECT_FALSE(contains(server.trace(), "Accept - accepting a new connection")) << server.trace();
}

// A run of commands needs the password for its login alone: from the moment the login is
// done, no copy of it is left in the client's memory, while the run goes on.
TEST(Credentials, NoCopyOfThePasswordOutlivesTheLogin) {
  const std::string password = "Unforgettable-Sesame-9271";
  std::promise<void> asked;
  std::promise<void> looked;
  fake_service service([&](peer& p) {
    accept_login(p);
    EXPECT_EQ(p.take(file_request('r', "a").size()), file_request('r', "a"));
    asked.set_value();
    EXPECT_EQ(looked.get_future().wait_for(10s), std::future_status::ready);
    p.send(err_reply);
    p.take_until_close();
  });
  script_client client;
  // From a file: the environment has a copy that a sanitizer's runtime keeps of its own.
  const std::string file = client.dir() / "password";
  write_text(file, password + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  const std::unique_ptr<child_process> run = client.start(
      {"--password-file", file, "-p", "15001", "127.0.0.1", "get", "a"}, {"alice", std::nullopt});
  run->close_stdin();
  ASSERT_EQ(asked.get_future().wait_for(10s), std::future_status::ready);
  // Any piece of it left behind is a fault.
  const std::optional<bool> holds = memory_holds(run->pid(), password.substr(9));
  looked.set_value();
  EXPECT_EQ(run->wait_exit(10000ms), 5) << client.err();
  if (!holds) GTEST_SKIP() << "the memory of the client cannot be read here";
  EXPECT_FALSE(*holds);
}

// Options that go with commands alone are refused without them, and the menu reads
// neither variable: it asks as always.
TEST(Credentials, TheMenuTakesNoneOfThem) {
  script_client client;
  const run_outcome o = client.run({"--user", "alice", "127.0.0.1"});
  EXPECT_EQ(o.status, 2);
  EXPECT_TRUE(contains(o.err, "fsrv-client: --keep-going, --quiet, --verbose, --user and "
                              "--password-file go with commands or --batch\n"))
      << o.err;
  fake_announcer announcer;
  fake_service service([](peer& p) {
    EXPECT_EQ(p.take(50).substr(0, 8), std::string("u typed\0", 8));
    p.send(suc_reply);
    EXPECT_EQ(p.take(50).substr(0, 2), "p ");
    p.send(err_reply);
    p.take_until_close();
  });
  const run_outcome menu = client.run({"--no-wait", "127.0.0.1"}, {}, "typed\nword\n");
  EXPECT_EQ(menu.status, 255);
  EXPECT_TRUE(contains(menu.out, "Please enter the UserName - <SUC>\n")) << menu.out;
}

// ---- Local paths ------------------------------------------------------------------------

class local_paths : public testing::TestWithParam<bool> {
 protected:
  bool plain() const { return GetParam(); }
};

// As cp takes them: a directory as LOCAL (a link to one too, or a name that ends in '/')
// receives the file under its own name; LOCAL taken from NAME is never such a directory;
// a failure names the local path and why, not the call that failed.
TEST_P(local_paths, ADirectoryTakesTheFileUnderItsNameAndAFailureNamesThePath) {
  real_service service({false, plain()});
  struct path_case {
    const char* name;
    std::vector<std::string> args;
    void (*prepare)(const script_client& client);
    int status;
    std::string stored;  // where hello.txt arrives
    std::string said;    // the error output, but for a summary line
  };
  const auto directory = [](const script_client& c) { std::filesystem::create_directory(c.local("dl")); };
  const path_case cases[] = {
      {"ADirectory", {"get", "hello.txt", "dl"}, directory, 0, "dl/hello.txt", ""},
      {"ADirectoryWithASlash", {"get", "hello.txt", "dl/"}, directory, 0, "dl/hello.txt", ""},
      {"ALinkToADirectory", {"get", "hello.txt", "to-dl"},
       [](const script_client& c) {
         std::filesystem::create_directory(c.local("dl"));
         std::filesystem::create_directory_symlink("dl", c.local("to-dl"));
       },
       0, "dl/hello.txt", ""},
      {"AMissingDirectory", {"get", "hello.txt", "dl/"}, [](const script_client&) {}, 6, "",
       "fsrv-client: get hello.txt: cannot create dl/hello.txt: No such file or directory\n"},
      {"TheDefaultIsNoDirectory", {"get", "hello.txt"},
       [](const script_client& c) { std::filesystem::create_directory(c.local("hello.txt")); }, 6,
       "", "fsrv-client: get hello.txt: cannot create hello.txt: Is a directory\n"},
  };
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.name);
    script_client client;
    c.prepare(client);
    const run_outcome o = client.run(service.command(c.args));
    EXPECT_EQ(o.status, c.status) << o.err;
    if (c.status == 0) {
      EXPECT_EQ(read_text(client.local(c.stored)), hello);
      EXPECT_TRUE(std::regex_match(o.err, std::regex(summary_pattern("get hello.txt", "23 B"))))
          << o.err;
    } else {
      EXPECT_EQ(o.err, c.said);
    }
  }
}

// A link at the local name is followed as the kernel's protected symlinks have it: in a
// sticky directory that everyone may write to, only a link of the user's or of the
// directory's owner; another user's link there (planted to have the download overwrite
// a file of ours) is refused, and what it names stays as it was.
TEST_P(local_paths, AFinalLinkInASharedStickyDirectoryIsFollowedOnlyWhenItsOwnerIsTrusted) {
  real_service service({false, plain()});
  constexpr uid_t other = 12345;
  const uid_t me = ::geteuid();
  struct link_case {
    const char* name;
    mode_t dir_mode;
    uid_t dir_owner;
    uid_t link_owner;
    bool followed;
    bool to_directory = false;  // the link names a directory, which LOCAL would go into
  };
  const link_case cases[] = {
      {"AnotherUsersLinkInASharedStickyDirectory", 01777, me, other, false},
      {"AnotherUsersLinkInASharedStickyDirectoryOfTheirs", 01777, 54321, other + 1, false},
      {"AnotherUsersLinkToADirectoryInASharedStickyDirectory", 01777, me, other, false, true},
      {"MyOwnLink", 01777, other, me, true},
      {"MyOwnLinkToADirectory", 01777, other, me, true, true},
      {"TheDirectoryOwnersLink", 01777, other, other, true},
      {"AnotherUsersLinkInADirectoryThatIsNotSticky", 0777, me, other, true},
      {"AnotherUsersLinkInAStickyDirectoryOthersMayNotWrite", 01775, me, other, true},
  };
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.name);
    script_client client;
    const std::string shared = client.local("shared");
    const std::string link = shared + "/report.txt";
    std::filesystem::create_directory(shared);
    std::filesystem::create_directory(client.local("keys"));
    const std::string victim = c.to_directory ? "keys/hello.txt" : "victim";
    write_text(client.local(victim), "the victim's own");
    std::filesystem::create_symlink(c.to_directory ? "../keys" : "../victim", link);
    if (::lchown(link.c_str(), c.link_owner, c.link_owner) != 0 ||
        ::chown(shared.c_str(), c.dir_owner, c.dir_owner) != 0)
      GTEST_SKIP() << "files cannot be given to another user here";
    ASSERT_EQ(::chmod(shared.c_str(), c.dir_mode), 0);
    const run_outcome o = client.run(service.command({"get", "hello.txt", "shared/report.txt"}));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    if (c.followed) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(read_text(client.local(victim)), hello);
      continue;
    }
    EXPECT_EQ(o.status, 6) << o.err;
    EXPECT_EQ(o.err,
              "fsrv-client: get hello.txt: cannot create shared/report.txt: a link that another "
              "user owns in a sticky directory open to all: not followed\n");
    EXPECT_EQ(read_text(client.local(victim)), "the victim's own");
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(client.cwd()))
      names.insert(entry.path().lexically_relative(client.cwd()));
    std::set<std::string> before = {"shared", "shared/report.txt", "keys", victim};
    EXPECT_EQ(names, before);
  }
}

INSTANTIATE_TEST_SUITE_P(Protocols, local_paths, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "Plain" : "Extended";
                         });

// ---- The extended protocol: the refusal's reason decides --------------------------------

std::string read_request(std::string_view name) {
  const auto params = protocol::build_read_params({});
  return file_request('r', name) + std::string(params.data(), params.size());
}

std::string header_of(std::uint64_t size) {
  const auto h = protocol::build_file_header({size, 0, 0});
  return std::string(suc_reply) + std::string(h.data(), h.size());
}

TEST(ExtendedRefusals, TheReasonDecidesTheStatusAndIsSaid) {
  using protocol::reason_code;
  struct refusal_case {
    const char* name;
    std::string answer;  // to "r report.pdf"
    int status;
    std::string said;
  };
  const refusal_case cases[] = {
      {"NotFound", protocol::build_refusal({reason_code::not_found, "no such file: report.pdf"}), 5,
       "fsrv-client: get report.pdf: Refused: no such file: report.pdf\n"},
      {"Permission", protocol::build_refusal({reason_code::permission, ""}), 5,
       "fsrv-client: get report.pdf: Refused: permission denied\n"},
      {"Busy", protocol::build_refusal({reason_code::busy, "server busy"}), 5,
       "fsrv-client: get report.pdf: Refused: server busy\n"},
      {"Internal", protocol::build_refusal({reason_code::internal, "internal error"}), 7,
       "fsrv-client: get report.pdf: Refused: internal error\n"},
      // Refused at the end: the content was cut while it was sent, and is not kept.
      {"ChangedWhileSent",
       header_of(3) + "abc" +
           protocol::build_refusal({reason_code::changed, "file changed while sent: report.pdf"}),
       7, "fsrv-client: get report.pdf: Refused: file changed while sent: report.pdf\n"},
  };
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.name);
    script_client client;
    fake_service service([&c](peer& p) {
      accept_extended_login(p);
      EXPECT_EQ(p.take(read_request("report.pdf").size()), read_request("report.pdf"));
      p.send(c.answer);
      EXPECT_EQ(p.take_until_close(), quit_request);
    });
    const run_outcome o = client.run({"-p", "15001", "127.0.0.1", "get", "report.pdf"});
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.said);
    EXPECT_FALSE(std::filesystem::exists(client.local("report.pdf")));
  }
}

// An extended listing asks for the names alone and writes them one a line, as a
// terminal may show them; ls -l asks for the details and writes them in sorted columns.
TEST(ExtendedRefusals, AnExtendedListingWritesItsNamesAlone) {
  const std::vector<protocol::listing_entry> entries = {
      {'d', 0, 0, "."}, {'-', 123, 0, "x\ny\x1b"}, {'-', 3, 86400 * 365, "a b"}};
  struct row {
    const char* name;
    std::vector<std::string> words;
    bool details;
    std::string out;
  };
  const row rows[] = {
      {"NamesAlone", {"ls"}, false, "a b\nx?y?\n"},
      {"Details", {"ls", "-l"}, true, "-   3 Jan  1  1971 a b\n- 123 Jan  1  1970 x?y?\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    script_client client;
    fake_service service([&](peer& p) {
      accept_extended_login(p);
      const std::string request = extended_bytes::list_request(r.details);
      EXPECT_EQ(p.take(request.size()), request);
      p.send(std::string(suc_reply) + framed_listing(entries, r.details));
      EXPECT_EQ(p.take_until_close(), quit_request);
    });
    std::vector<std::string> args{"-p", "15001", "127.0.0.1"};
    args.insert(args.end(), r.words.begin(), r.words.end());
    // Times as in Greenwich.
    const run_outcome o = client.run(args, {}, {}, [] {
      ::setenv("TZ", "UTC", 1);
      return true;
    });
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, r.out);
    EXPECT_EQ(o.err, "");
  }
}

// ---- Verified downloads into every kind of target ---------------------------------------

// What a FIFO's reader took, once the client's end of it closed. The reader waits for
// the client to open the FIFO; should the client never open it, finish opens and closes
// a writer of its own, so that the reader sees the end all the same.
class fifo_reader {
 public:
  explicit fifo_reader(std::string path)
      : path_(std::move(path)), taken_(std::async(std::launch::async, [this] {
          std::string bytes;
          const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
          if (fd < 0) return bytes;
          char block[65536];
          for (ssize_t n; (n = ::read(fd, block, sizeof block)) > 0;)
            bytes.append(block, static_cast<std::size_t>(n));
          ::close(fd);
          return bytes;
        })) {}
  fifo_reader(const fifo_reader&) = delete;
  fifo_reader& operator=(const fifo_reader&) = delete;
  ~fifo_reader() {
    if (taken_.valid()) finish();
  }

  std::string finish() {
    if (taken_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      // Blocks until the reader has opened its end, which it does as it starts.
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    return taken_.get();
  }

 private:
  std::string path_;
  std::future<std::string> taken_;
};

// get --verify into a regular file, /dev/null and a FIFO: the content that is the
// server's is verified and delivered, one with a byte flipped on the way fails with the
// transfer's status and says so. A target that is no file cannot be read back: its bytes
// are digested as they pass.
TEST(VerifiedDownloads, EveryKindOfTargetIsVerified) {
  const std::string content = extended_bytes::marked_content(3 << 20, 21);
  protocol::read_params verified;
  verified.verify = true;
  const auto params = protocol::build_read_params(verified);
  const std::string request = file_request('r', "big.bin") + std::string(params.data(), params.size());
  enum class kind { file, device, fifo };
  struct verify_case {
    const char* name;
    kind target;
    bool flipped;
  };
  const verify_case cases[] = {
      {"FileGood", kind::file, false},     {"FileFlipped", kind::file, true},
      {"DevNullGood", kind::device, false}, {"DevNullFlipped", kind::device, true},
      {"FifoGood", kind::fifo, false},     {"FifoFlipped", kind::fifo, true},
  };
  for (const verify_case& c : cases) {
    SCOPED_TRACE(c.name);
    script_client client;
    std::string sent = content;
    if (c.flipped) sent[(2 << 20) + 12345] ^= 0x20;
    fake_service service([&](peer& p) {
      accept_extended_login(p);
      EXPECT_EQ(p.take(request.size()), request);
      p.send(extended_bytes::success_and_header(content.size()) + sent + std::string(suc_reply) +
             sha256_text(content));
      EXPECT_EQ(p.take_until_close(), quit_request);
    });
    std::string target = c.target == kind::device ? "/dev/null" : client.local("big.bin");
    std::optional<fifo_reader> reader;
    if (c.target == kind::fifo) {
      target = client.local("pipe");
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
      reader.emplace(target);
    }
    const run_outcome o =
        client.run({"-p", "15001", "--verify", "127.0.0.1", "get", "big.bin", target});
    const std::string delivered = reader ? reader->finish() : std::string();
    if (c.flipped) {
      EXPECT_EQ(o.status, 7) << o.err;
      EXPECT_TRUE(contains(o.err, "fsrv-client: get big.bin: its SHA-256 digest is not the "
                                  "server's, not stored\n"))
          << o.err;
      EXPECT_FALSE(std::filesystem::exists(client.local("big.bin")));
    } else {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_FALSE(contains(o.err, "digest")) << o.err;
      if (c.target == kind::file) {
        EXPECT_TRUE(read_text(client.local("big.bin")) == content);
      }
    }
    // A pipe's reader has whatever came before the digest said no: it cannot be taken back.
    if (c.target == kind::fifo) {
      EXPECT_TRUE(delivered == sent) << delivered.size();
    }
  }
}

}  // namespace

}  // namespace fsrv::test
