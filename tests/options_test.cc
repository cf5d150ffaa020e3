// The programs' command lines: --help and --version on standard output with status 0,
// the usage on the error output with status 2 for anything else, and nothing started
// meanwhile. One row per command line; a program's rows say what it accepts.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

struct program {
  std::string name;  // as installed, and as it names itself
  std::string (*binary)();
  std::vector<std::string> options;  // each with a line of its own in the help
};

const program server{"fsrv-server", server_binary, {"--help", "--version"}};
const program announcer{"fsrv-announcer", announcer_binary, {"--bind-address", "--help", "--version"}};
const program client{"fsrv-client",
                     client_binary,
                     {"--tls", "--cacert", "--no-wait", "--plain-protocol", "--port",
                      "--announcer-port", "--max-filesize", "--connect-timeout", "--reply-timeout",
                      "--batch", "--keep-going", "--user", "--password-file", "--quiet",
                      "--verbose", "--help", "--version"}};

// What one stream must show: exactly `whole` when it is set, otherwise each of `parts`.
struct shown {
  std::optional<std::string> whole;
  std::vector<std::string> parts;
};
const shown nothing{"", {}};

struct outcome {
  int status;
  shown out;
  shown err;
};

outcome help_of(const program& p) {
  shown out{std::nullopt, {"Usage: " + p.name + " "}};
  for (const std::string& option : p.options) out.parts.push_back("\n  " + option + " ");
  return {0, out, nothing};
}

outcome version_of(const program& p) { return {0, {p.name + " " FSRV_VERSION "\n", {}}, nothing}; }

// The usage on the error output, naming the argument that was not accepted.
outcome usage_error(const program& p, const std::string& wrong) {
  return {2, nothing, {std::nullopt, {"Usage: " + p.name + " ", "'" + wrong + "'"}}};
}

struct command_line {
  std::string name;  // the test's
  const program* of;
  std::vector<std::string> args;
  outcome expected;
};

// Names the case in test listings, in place of its bytes.
void PrintTo(const command_line& c, std::ostream* os) { *os << c.name; }

const std::vector<command_line> command_lines = {
    {"ServerHelp", &server, {"--help"}, help_of(server)},
    {"ServerVersion", &server, {"--version"}, version_of(server)},
    {"ServerUnknownOption", &server, {"--port"}, usage_error(server, "--port")},
    {"ServerShortOption", &server, {"-h"}, usage_error(server, "-h")},
    {"ServerArgument", &server, {"served"}, usage_error(server, "served")},
    // As with getopt, the first argument decides.
    {"ServerHelpAndMore", &server, {"--help", "served"}, help_of(server)},
    {"ServerVersionAndHelp", &server, {"--version", "--help"}, version_of(server)},
    {"ServerArgumentAndHelp", &server, {"served", "--help"}, usage_error(server, "served")},
    {"AnnouncerHelp", &announcer, {"--help"}, help_of(announcer)},
    {"AnnouncerVersion", &announcer, {"--version"}, version_of(announcer)},
    {"AnnouncerUnknownOption", &announcer, {"--port=1"}, usage_error(announcer, "--port=1")},
    {"AnnouncerArgument", &announcer, {"15000"}, usage_error(announcer, "15000")},
    {"AnnouncerHelpAndMore", &announcer, {"--help", "-v"}, help_of(announcer)},
    {"AnnouncerOptionAndVersion", &announcer, {"-v", "--version"}, usage_error(announcer, "-v")},
    {"ClientHelp", &client, {"--help"}, help_of(client)},
    {"ClientVersion", &client, {"--version"}, version_of(client)},
    // The first of --help and --version counts, wherever the address stands.
    {"ClientHelpWithAnAddress", &client, {"127.0.0.1", "--help", "--version"}, help_of(client)},
    {"ClientVersionBeforeAWrongOne", &client, {"--version", "--wait"}, version_of(client)},
    {"ClientUnknownOption", &client, {"--wait", "127.0.0.1"}, usage_error(client, "--wait")},
    {"ClientShortOption", &client, {"-n", "127.0.0.1"}, usage_error(client, "-n")},
    {"ClientUnknownOptionAfterTheAddress", &client, {"127.0.0.1", "--no-wait", "--tls=on"},
     usage_error(client, "--tls=on")},
    // Without an address, today's usage line, with the options, on standard output.
    {"ClientNoAddress", &client, {"--no-wait"},
     {255, {std::nullopt, {"Usage : ", " [--tls] [--cacert FILE] [--no-wait] [--max-filesize SIZE] "
                             "[--connect-timeout SECONDS] [--reply-timeout SECONDS] <IP Address>\n"}},
      nothing}},
    // Values that are taken: without an address, the usage line shows that they were.
    {"ClientLimitsWithTheirValues", &client,
     {"--max-filesize", "3G", "--max-filesize", "1048576", "--max-filesize", "16t",
      "--connect-timeout", "0", "--reply-timeout", "2147483"},
     {255, {std::nullopt, {"Usage : "}}, nothing}},
    {"ClientMaxFilesizeNotASize", &client, {"--max-filesize", "12X", "127.0.0.1"},
     usage_error(client, "12X")},
    {"ClientMaxFilesizeNegative", &client, {"127.0.0.1", "--max-filesize", "-1"},
     usage_error(client, "-1")},
    {"ClientMaxFilesizeBeyond64Bits", &client, {"--max-filesize", "16777216T", "127.0.0.1"},
     usage_error(client, "16777216T")},
    {"ClientConnectTimeoutInFractions", &client, {"--connect-timeout", "1.5", "127.0.0.1"},
     usage_error(client, "1.5")},
    {"ClientReplyTimeoutTooLong", &client, {"--reply-timeout", "2147484", "127.0.0.1"},
     usage_error(client, "2147484")},
    {"ClientReplyTimeoutWithoutItsValue", &client, {"127.0.0.1", "--reply-timeout"},
     {2, nothing, {std::nullopt, {"--reply-timeout needs a whole number of seconds", "Usage: fsrv-client "}}}},
    {"ClientOptionsEndBeforeADash", &client, {"--", "--help"},
     {255, {std::nullopt, {"Not a host name, an IPv4 or an IPv6 address: --help\nUsage : "}},
      nothing}},
    // The options of a run of commands: without commands, or together with what they
    // exclude, a usage error before anything starts.
    {"ClientRunOptionsWithoutCommands", &client, {"-u", "alice", "127.0.0.1"},
     {2, nothing, {std::nullopt, {"--user and --password-file go with commands or --batch\n",
                                  "Usage: fsrv-client "}}}},
    {"ClientBatchAndCommands", &client, {"-b", "jobs", "127.0.0.1", "ls"},
     {2, nothing, {std::nullopt, {"fsrv-client: commands and --batch do not go together\n"}}}},
    {"ClientQuietAndVerbose", &client, {"-q", "-v", "127.0.0.1", "ls"},
     {2, nothing, {std::nullopt, {"fsrv-client: --quiet and --verbose do not go together\n"}}}},
    {"ClientBatchWithoutAddress", &client, {"--batch=jobs"},
     {2, nothing, {std::nullopt, {"fsrv-client: --batch needs the ADDRESS too\n"}}}},
    // A first word after the address that is no command is a second address, as always.
    {"ClientTwoAddresses", &client, {"127.0.0.1", "127.0.0.2"},
     {255, {std::nullopt, {"Usage : "}}, nothing}},
    {"ClientCommandsWithoutAName", &client, {"127.0.0.1", "get"},
     {2, nothing, {"fsrv-client: get NAME [LOCAL]: give a name (see fsrv-client --help)\n", {}}}},
    // Read as getopt_long reads them: letters, values after '=', names cut short.
    {"ClientHelpLetter", &client, {"-h"}, help_of(client)},
    {"ClientVersionLetter", &client, {"127.0.0.1", "-V"}, version_of(client)},
    {"ClientHelpShortened", &client, {"--he"}, help_of(client)},
    {"ClientPortsWithTheirValues", &client,
     {"-p", "15001", "--port=15002", "-p15003", "--announcer-port", "1", "--announcer-port=65535",
      "--reply-timeout=5", "--cacert=ca.pem"},
     {255, {std::nullopt, {"Usage : "}}, nothing}},
    {"ClientPortWithoutItsValue", &client, {"127.0.0.1", "-p"},
     {2, nothing, {std::nullopt, {"--port needs a port number from 1 to 65535\n", "Usage: fsrv-client "}}}},
    {"ClientPortZero", &client, {"--port=0", "127.0.0.1"}, usage_error(client, "0")},
    {"ClientPortBeyond65535", &client, {"-p", "65536", "127.0.0.1"}, usage_error(client, "65536")},
    {"ClientLettersRunTogether", &client, {"-pV", "127.0.0.1"}, usage_error(client, "V")},
    {"ClientAnnouncerPortNotANumber", &client, {"--announcer-port", "x", "127.0.0.1"},
     usage_error(client, "x")},
    {"ClientAnnouncerPortEmpty", &client, {"--announcer-port=", "127.0.0.1"},
     {2, nothing, {std::nullopt, {"--announcer-port needs a port number from 1 to 65535, not ''"}}}},
    {"ClientFlagWithAValue", &client, {"--no-wait=1", "127.0.0.1"}, usage_error(client, "--no-wait=1")},
    {"ClientUnknownLetter", &client, {"-x", "127.0.0.1"}, usage_error(client, "-x")},
    {"ClientAmbiguousName", &client, {"--c", "127.0.0.1"}, usage_error(client, "--c")},
    {"AnnouncerBindAddressWithoutItsValue", &announcer, {"--bind-address"},
     {2, nothing, {std::nullopt, {"--bind-address needs an IPv4 address in dotted-decimal form or "
                                  "an IPv6 address\n", "Usage: fsrv-announcer "}}}},
    {"AnnouncerBindAddressNotAnAddress", &announcer, {"--bind-address=localhost"},
     usage_error(announcer, "localhost")},
    {"AnnouncerBindAddressThenHelp", &announcer, {"--bind-address", "::1", "--help"}, help_of(announcer)},
    {"AnnouncerArgumentAfterABindAddress", &announcer, {"--bind-address=::", "15000"},
     usage_error(announcer, "15000")},
};

void expect_shown(const std::string& got, const shown& want, const char* stream) {
  if (want.whole) {
    EXPECT_EQ(got, *want.whole) << stream;
    return;
  }
  for (const std::string& part : want.parts) {
    EXPECT_NE(got.find(part), std::string::npos) << stream << " lacks \"" << part << "\":\n" << got;
  }
}

class options_test : public testing::TestWithParam<command_line> {};

// Run in an empty directory, so that a program that started regardless (a server reading
// ./config, an announcer listening) shows in its output or in not ending.
TEST_P(options_test, AnswersAndEnds) {
  const command_line& c = GetParam();
  temp_dir dir;
  std::vector<std::string> argv{c.of->binary()};
  argv.insert(argv.end(), c.args.begin(), c.args.end());
  child_process run(argv, dir.path().string(), dir / "out", dir / "err");
  EXPECT_EQ(run.wait_exit(5000ms), std::optional<int>(c.expected.status));
  expect_shown(read_text(dir / "out"), c.expected.out, "standard output");
  expect_shown(read_text(dir / "err"), c.expected.err, "error output");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, options_test, testing::ValuesIn(command_lines),
                         [](const testing::TestParamInfo<command_line>& info) {
                           return info.param.name;
                         });

}  // namespace

}  // namespace fsrv::test
