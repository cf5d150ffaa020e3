/*
 * Runs server::read_config on small settings files and checks what it returns and what it prints.
 * Each case writes its text to a file named config in a fresh temp_dir, starts a captured_trace,
 * calls read_config with the path, and compares the optional result and the recorded output with
 * the row's expectations. The cases are rows of tables local to each test, some completed by loops
 * that build similar rows from a list of values. Directory and trace are made anew for each row,
 * so no row depends on the one before it.
 */
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "server/config.h"
#include "support/captured_trace.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using namespace std::string_literals;

// Compared byte for byte, spelling included, so this text can only change together with what
// read_config prints.
const std::string head = "\nReading the Configuation File...\n\n";
// Its leading line feeds also end a trace that stops in "Line Ignored.....", which has no line
// feed of its own, as in the "last key without '='" case.
const std::string tail = "\n\nFinished with the Configuation File !!\n\n";
const std::string base_settings = "PORT_NO=1\nPASSWORD_FILE=p\n";

struct config_case {
  const char* name;
  std::string file;
  // Text rather than a number, because the value is expected as written: "PORT_NO= 15001" gives "
  // 15001" with its space, and 000000000046961 keeps its zeros.
  std::string port;
  std::string password_file;
  std::string trace_between;  // the trace after the head line and before the tail line
};

// The whole trace is compared, so the order counts too: settings are reported in the order of the
// file, and a key given twice is reported twice although only its last value is returned.
TEST(ReadConfig, ReadsSettingsWithTheirTrace) {
  // A key runs up to the next '=', line feeds included. In "PORT_NO=1\n\nPORT_NO=2\n" the blank
  // line's line feed becomes the first character of the second key, which is then unknown, so the
  // port stays 1. The capacity rows use 15 characters for the port (10 spaces and 5 digits) and 31
  // for the password file; the carriage return before a line feed does not count. When adding
  // bytes such as \xff, mind that a hex escape swallows hex digits after it: a following A to F
  // would join it.
  const config_case cases[] = {
      {"plain", "PORT_NO=15001\nPASSWORD_FILE=passwd\n", "15001", "passwd",
       ".....Port No = 15001.....\n.....Password_File = passwd.....\n"},
      {"no trailing newline", "PASSWORD_FILE=pw\nPORT_NO=15001", "15001", "pw",
       ".....Password_File = pw.....\n.....Port No = 15001.....\n"},
      {"comment, unknown key, last value wins",
       "# settings\nPORT_NO=1\nOTHER=x\nPORT_NO=2\nPASSWORD_FILE=p\n", "2", "p",
       ".....Comment Line skipped.....\n.....Port No = 1.....\n.....Line Ignored....."
       ".....Port No = 2.....\n.....Password_File = p.....\n"},
      {"space before '=' makes another key, space after is kept",
       "PORT_NO =9\nPORT_NO= 15001\nPASSWORD_FILE=p\n", " 15001", "p",
       ".....Line Ignored..........Port No =  15001.....\n.....Password_File = p.....\n"},
      {"blank line runs into the next key", "PASSWORD_FILE=p\nPORT_NO=1\n\nPORT_NO=2\n", "1", "p",
       ".....Password_File = p.....\n.....Port No = 1.....\n.....Line Ignored....."},
      {"empty key", "=x\nPORT_NO=1\nPASSWORD_FILE=p\n", "1", "p",
       ".....Line Ignored..........Port No = 1.....\n.....Password_File = p.....\n"},
      {"0xFF at an entry ends the file", "PORT_NO=1\nPASSWORD_FILE=p\n\xffPORT_NO=2\n", "1", "p",
       ".....Port No = 1.....\n.....Password_File = p.....\n.....EOF found.....\n"},
      {"0xFF inside a value is a byte", "PORT_NO=1\nPASSWORD_FILE=p\xff\n", "1", "p\xff",
       ".....Port No = 1.....\n.....Password_File = p\xff.....\n"},
      {"key without '=' runs over lines", "PORT_NO=1\nPASSWORD_FILE=p\nNOEQ\nX=y\n", "1", "p",
       ".....Port No = 1.....\n.....Password_File = p.....\n.....Line Ignored....."},
      {"last key without '='", "PORT_NO=1\nPASSWORD_FILE=p\nDANGLING", "1", "p",
       ".....Port No = 1.....\n.....Password_File = p.....\n.....Line Ignored....."},
      {"a port with leading zeros, at capacity", "PORT_NO=000000000046961\nPASSWORD_FILE=p\n",
       "000000000046961", "p", ".....Port No = 000000000046961.....\n.....Password_File = p.....\n"},
      {"CR LF line ends", "PORT_NO=1\r\nPASSWORD_FILE=p\r\n", "1", "p",
       ".....Port No = 1.....\n.....Password_File = p.....\n"},
      {"a carriage return inside a value is kept", "PORT_NO=1\nPASSWORD_FILE=p\rq\n", "1",
       "p\rq", ".....Port No = 1.....\n.....Password_File = p\rq.....\n"},
      {"values at capacity, a CR LF beyond it",
       "PORT_NO=" + std::string(10, ' ') + "65535\r\nPASSWORD_FILE=" + std::string(31, 'p') +
           "\r\n",
       std::string(10, ' ') + "65535", std::string(31, 'p'),
       ".....Port No = " + std::string(10, ' ') + "65535.....\n.....Password_File = " +
           std::string(31, 'p') + ".....\n"},
      {"certificate and key, paths at capacity",
       base_settings + "TLS_CERT=" + std::string(255, 'c') + "\r\nTLS_KEY=k\n", "1", "p",
       ".....Port No = 1.....\n.....Password_File = p.....\n.....TLS_CERT = " +
           std::string(255, 'c') + ".....\n.....TLS_KEY = k.....\n"},
      {"a cookie key file at capacity", base_settings + "HTTP_COOKIE_KEY_FILE=" + std::string(255, 'c') + "\n",
       "1", "p",
       ".....Port No = 1.....\n.....Password_File = p.....\n.....HTTP_COOKIE_KEY_FILE = " +
           std::string(255, 'c') + ".....\n"},
  };
  for (const config_case& c : cases) {
    SCOPED_TRACE(c.name);
    temp_dir dir;
    write_text(dir / "config", c.file);
    // Started after the file is written and before the call, so that the recording covers the
    // whole of read_config.
    captured_trace trace;
    const std::optional<server::server_config> config = server::read_config((dir / "config").c_str());
    // Fatal on purpose: the next lines dereference the optional. A failure here leaves the test,
    // so the rows after it do not run.
    ASSERT_TRUE(config);
    EXPECT_EQ(config->port_text, c.port);
    EXPECT_EQ(config->password_file, c.password_file);
    EXPECT_EQ(trace.text(), head + c.trace_between + tail);
  }
}

// A key the server does not know is most likely a misspelt one: it is named once on the
// error output, and the trace stays as it was.
TEST(ReadConfig, NamesUnknownKeysOnceOnTheErrorOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {base_settings + "MAX_CLIENT=4\nOTHER=x\nMAX_CLIENT=5\n",
       "config: line 3: unknown key MAX_CLIENT, ignored\nconfig: line 4: unknown key OTHER, "
       "ignored\n"},
      {"PASSWORD_FILE=p\nPORT_NO=1\n\nMAX_CLIENTS=2\n=x\n",
       "config: line 4: unknown key \\nMAX_CLIENTS, ignored (a line without '=' runs into the "
       "key after it)\nconfig: line 5: a line without a key, ignored\n"},
      {"# settings\nPORT_NO=1\r\nNO EQUALS\n\x1b[2J\tX=y\nPASSWORD_FILE=p\n",
       "config: line 4: unknown key NO EQUALS\\n\\x1b[2J\\tX, ignored (a line without '=' runs "
       "into the key after it)\n"},
      {base_settings + "MAX_CLIENTS=2\n", ""},
  };
  for (const auto& [file, errors] : cases) {
    // These rows have no name, so the file text itself identifies a failing one.
    SCOPED_TRACE(file);
    temp_dir dir;
    write_text(dir / "config", file);
    captured_trace trace;
    // An unknown key is reported but does not stop the start. The result is not used further, so a
    // non-fatal check is enough.
    EXPECT_TRUE(server::read_config((dir / "config").c_str()));
    EXPECT_EQ(trace.errors(), errors);
  }
}

// Each row is checked against all the settings in limits_case, not just those it sets, so a key
// stored in the wrong field fails as well.
TEST(ReadConfig, TakesTheLimitsWithDefaultsForWhatIsNotSet) {
  // Rows are filled by position. New members belong at the end with an initialiser, so that
  // existing rows stay valid; a row that changes a late member has to write out the ones before
  // it, as "no delay" does with a 0 for unauthenticated.
  struct limits_case {
    const char* name;
    std::string extra;
    // For per_address, 0 stands for a key that is not set; the file cannot say it, since
    // MAX_PER_ADDRESS=0 is refused below.
    unsigned login, idle, stall, clients, per_address, sync;
    unsigned unauthenticated = 0;  // 0: half of MAX_CLIENTS
    unsigned delay = 1;            // FAILED_LOGIN_DELAY
    std::string trace_after{};     // after the two base settings' trace lines
    std::string bind_address{};    // BIND_ADDRESS
    // In seconds; the largest value accepted is a week, 7 * 24 * 3600 = 604800.
    unsigned resume = 0;           // UPLOAD_RESUME_TIMEOUT
  };
  // Numbers are read as decimal whatever zeros lead them: 032 is 32, not the octal 26. Unlike the
  // port, they are traced as the number and not as written, so 001 shows as 1. "every key" sits on
  // limits of the ranges: 0 for a timeout, 86400 (a day of seconds) for another, and 1024 clients.
  const limits_case cases[] = {
      {"defaults", "", 120, 300, 60, 1, 0, 0},
      {"every key", "LOGIN_TIMEOUT=2\nIDLE_TIMEOUT=0\nSTALL_TIMEOUT=86400\nMAX_CLIENTS=1024\n"
       "MAX_PER_ADDRESS=1\nSYNC_UPLOADS=1\n", 2, 0, 86400, 1024, 1, 1, 0, 1,
       ".....LOGIN_TIMEOUT = 2.....\n.....IDLE_TIMEOUT = 0.....\n.....STALL_TIMEOUT = 86400.....\n"
       ".....MAX_CLIENTS = 1024.....\n.....MAX_PER_ADDRESS = 1.....\n.....SYNC_UPLOADS = 1.....\n"},
      {"the last value wins, leading zeros", "MAX_CLIENTS=8\nMAX_CLIENTS=032", 120, 300, 60, 32, 0,
       0, 0, 1, ".....MAX_CLIENTS = 8.....\n.....MAX_CLIENTS = 32.....\n"},
      {"more leading zeros than a number's digits", "MAX_CLIENTS=000000000000032\n", 120, 300,
       60, 32, 0, 0, 0, 1, ".....MAX_CLIENTS = 32.....\n"},
      {"uploads not synced", "SYNC_UPLOADS=1\nSYNC_UPLOADS=0\n", 120, 300, 60, 1, 0, 0, 0, 1,
       ".....SYNC_UPLOADS = 1.....\n.....SYNC_UPLOADS = 0.....\n"},
      {"a flag with leading zeros", "SYNC_UPLOADS=001\r\n", 120, 300, 60, 1, 0, 1, 0, 1,
       ".....SYNC_UPLOADS = 1.....\n"},
      {"the login brake set", "MAX_UNAUTHENTICATED=1024\nFAILED_LOGIN_DELAY=60\n", 120, 300, 60,
       1, 0, 0, 1024, 60,
       ".....MAX_UNAUTHENTICATED = 1024.....\n.....FAILED_LOGIN_DELAY = 60.....\n"},
      {"no delay", "FAILED_LOGIN_DELAY=0\n", 120, 300, 60, 1, 0, 0, 0, 0,
       ".....FAILED_LOGIN_DELAY = 0.....\n"},
      {"one not logged in at a time", "MAX_UNAUTHENTICATED=1\n", 120, 300, 60, 1, 0, 0, 1, 1,
       ".....MAX_UNAUTHENTICATED = 1.....\n"},
      {"cut uploads kept for a week", "UPLOAD_RESUME_TIMEOUT=604800\n", 120, 300, 60, 1, 0, 0, 0,
       1, ".....UPLOAD_RESUME_TIMEOUT = 604800.....\n", {}, 604800},
  };
  // Copied into a vector because the loop below appends rows, which an array cannot take.
  std::vector<limits_case> all(std::begin(cases), std::end(cases));
  // An address of either family to listen on, kept as written.
  for (const std::string address :
       {"0.0.0.0", "127.0.0.1", "::", "::1", "::ffff:127.0.0.1", "fe80::1%lo",
        "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"}) {
    // The numbers repeat the defaults, only to reach bind_address by position. Each line ends in
    // CR LF, so the row also shows that the carriage return does not become part of the address.
    // The longest address has 45 characters (six groups of 5 and 15 for the dotted part), within
    // the 63 that are accepted.
    all.push_back({"bind address", "BIND_ADDRESS=" + address + "\r\n", 120, 300, 60, 1, 0, 0, 0, 1,
                   ".....BIND_ADDRESS = " + address + ".....\n", address});
  }
  for (const limits_case& c : all) {
    // The generated rows share one name, so the settings text is added to tell them apart.
    SCOPED_TRACE(c.name + (": " + c.extra));
    temp_dir dir;
    write_text(dir / "config", base_settings + c.extra);
    captured_trace trace;
    const std::optional<server::server_config> config = server::read_config((dir / "config").c_str());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->login_timeout, c.login);
    EXPECT_EQ(config->idle_timeout, c.idle);
    EXPECT_EQ(config->stall_timeout, c.stall);
    EXPECT_EQ(config->max_clients, c.clients);
    EXPECT_EQ(config->max_per_address, c.per_address);
    EXPECT_EQ(config->sync_uploads, c.sync);
    EXPECT_EQ(config->max_unauthenticated, c.unauthenticated);
    EXPECT_EQ(config->failed_login_delay, c.delay);
    EXPECT_EQ(config->bind_address, c.bind_address);
    EXPECT_EQ(config->upload_resume_timeout, c.resume);
    // The first two trace lines spell out the values in base_settings, so a change there has to be
    // made here too.
    EXPECT_EQ(trace.text(),
              head + ".....Port No = 1.....\n.....Password_File = p.....\n" + c.trace_after + tail);
  }
}

// A refusal is an empty result together with its reason in the trace. Where a file lacks both
// required keys, the reason names PORT_NO, so the order of those two checks is fixed as well.
TEST(ReadConfig, RefusesToStartWithoutAUsableFile) {
  struct refusal {
    const char* name;
    // Kept apart from an empty string, which would create an empty file and so test something
    // else.
    std::optional<std::string> file;  // nullopt: no file at all
    // Searched for anywhere in the trace, so a row may give only the reason. Some rows include the
    // surrounding "Configuration error" and "Exiting..." lines to pin the full form of the
    // message.
    std::string trace_fragment;
  };
  const refusal cases[] = {
      {"missing file", std::nullopt, "\nNo Configuation File found !!\nExiting...\n"},
      {"no session not logged in at all", base_settings + "MAX_UNAUTHENTICATED=0\n",
       "MAX_UNAUTHENTICATED must be a whole number from 1 to 1024"},
      {"more not logged in than the most clients", base_settings + "MAX_UNAUTHENTICATED=1025\n",
       "MAX_UNAUTHENTICATED must be a whole number from 1 to 1024"},
      {"a drop rate over all", base_settings + "UNAUTHENTICATED_DROP_RATE=101\n",
       "UNAUTHENTICATED_DROP_RATE must be a whole number from 0 to 100"},
      {"a drop start of none", base_settings + "UNAUTHENTICATED_DROP_START=0\n",
       "UNAUTHENTICATED_DROP_START must be a whole number from 1 to 1024"},
      {"a penalty of nothing", base_settings + "PENALTY_MIN=0\n",
       "PENALTY_MIN must be a whole number from 1 to 86400"},
      {"no penalty remembered", base_settings + "PENALTY_SOURCES=0\n",
       "PENALTY_SOURCES must be a whole number from 1 to 1048576"},
      {"an exemption by host name", base_settings + "PENALTY_EXEMPT=10.0.0.0/8, monitor.example\n",
       "PENALTY_EXEMPT must list addresses or prefixes (192.0.2.10, 10.0.0.0/8, 2001:db8::/32), "
       "not \"monitor.example\""},
      {"an exemption prefix too long", base_settings + "PENALTY_EXEMPT=192.0.2.0/40\n",
       "PENALTY_EXEMPT must list addresses or prefixes (192.0.2.10, 10.0.0.0/8, 2001:db8::/32), "
       "not \"192.0.2.0/40\""},
      {"a balancer by host name", base_settings + "PROXY_FROM=balancer.example\n",
       "PROXY_FROM must list addresses or prefixes (192.0.2.10, 10.0.0.0/8, 2001:db8::/32), "
       "not \"balancer.example\""},
      {"a delay over a minute", base_settings + "FAILED_LOGIN_DELAY=61\n",
       "FAILED_LOGIN_DELAY must be a whole number from 0 to 60"},
      {"a delay with a unit", base_settings + "FAILED_LOGIN_DELAY=1s\n",
       "FAILED_LOGIN_DELAY must be a whole number from 0 to 60"},
      {"port text over capacity", "PORT_NO=" + std::string(16, '1') + "\nPASSWORD_FILE=p\n",
       "the value of PORT_NO is longer than 15 characters"},
      {"path over capacity", "PORT_NO=1\nPASSWORD_FILE=" + std::string(32, 'p') + "\n",
       "the value of PASSWORD_FILE is longer than 31 characters"},
      {"key over capacity", std::string(32, 'K') + "=1\nPORT_NO=1\nPASSWORD_FILE=p\n",
       "is longer than 31 characters"},
      {"no port", "PASSWORD_FILE=p\n", "PORT_NO is not set"},
      {"no password file", "PORT_NO=1\n", "PASSWORD_FILE is not set"},
      {"limit with a sign", base_settings + "LOGIN_TIMEOUT=+5\n",
       "LOGIN_TIMEOUT must be a whole number from 0 to 86400"},
      {"limit with a unit", base_settings + "IDLE_TIMEOUT=5s\n",
       "IDLE_TIMEOUT must be a whole number from 0 to 86400"},
      {"cut uploads kept over a week", base_settings + "UPLOAD_RESUME_TIMEOUT=604801\n",
       "UPLOAD_RESUME_TIMEOUT must be a whole number from 0 to 604800"},
      {"limit over a day", base_settings + "STALL_TIMEOUT=86401\n",
       "STALL_TIMEOUT must be a whole number from 0 to 86400"},
      {"empty limit", base_settings + "STALL_TIMEOUT=\n",
       "STALL_TIMEOUT must be a whole number from 0 to 86400"},
      {"no clients", base_settings + "MAX_CLIENTS=0\n",
       "MAX_CLIENTS must be a whole number from 1 to 1024"},
      {"too many clients", base_settings + "MAX_CLIENTS=1025\n",
       "MAX_CLIENTS must be a whole number from 1 to 1024"},
      {"huge number", base_settings + "MAX_CLIENTS=99999999999999\n",
       "MAX_CLIENTS must be a whole number from 1 to 1024"},
      {"per address zero", base_settings + "MAX_PER_ADDRESS=0\n",
       "MAX_PER_ADDRESS must be a whole number from 1 to 1024"},
      {"carriage return without its line feed", base_settings + "MAX_PER_ADDRESS=4\r",
       "MAX_PER_ADDRESS must be a whole number from 1 to 1024"},
      {"sync past 1", base_settings + "SYNC_UPLOADS=2\n",
       "SYNC_UPLOADS must be a whole number from 0 to 1"},
      {"sync as a word", base_settings + "SYNC_UPLOADS=yes\n",
       "SYNC_UPLOADS must be a whole number from 0 to 1"},
      {"empty flag", base_settings + "SYNC_UPLOADS=\n",
       "SYNC_UPLOADS must be a whole number from 0 to 1"},
      {"flag over its capacity", base_settings + "SYNC_UPLOADS=" + std::string(16, '0') + "\n",
       "SYNC_UPLOADS must be a whole number from 0 to 1"},
      {"extensions past 1", base_settings + "EXTENSIONS=2\n",
       "EXTENSIONS must be a whole number from 0 to 1"},
      {"an upload limit with a unit", base_settings + "MAX_UPLOAD_SIZE=1G\n",
       "\nConfiguration error: MAX_UPLOAD_SIZE must be a whole number of bytes (0: no limit)\n"
       "Exiting...\n"},
      {"a negative upload limit", base_settings + "MAX_UPLOAD_SIZE=-1\n",
       "MAX_UPLOAD_SIZE must be a whole number of bytes"},
      {"an empty upload limit", base_settings + "MAX_UPLOAD_SIZE=\n",
       "MAX_UPLOAD_SIZE must be a whole number of bytes"},
      {"an upload limit over its capacity", base_settings + "MAX_UPLOAD_SIZE=" +
       std::string(16, '9') + "\n", "MAX_UPLOAD_SIZE must be a whole number of bytes"},
      {"neither required key", "MAX_CLIENTS=2\n", "PORT_NO is not set"},
      {"certificate path over capacity", base_settings + "TLS_CERT=" + std::string(256, 'c') +
       "\nTLS_KEY=k\n", "\nConfiguration error: TLS_CERT must name a file in at most 255 "
       "characters\nExiting...\n"},
      {"empty key path", base_settings + "TLS_CERT=c\nTLS_KEY=\r\n",
       "TLS_KEY must name a file in at most 255 characters"},
      {"empty cookie key path", base_settings + "HTTP_COOKIE_KEY_FILE=\n",
       "HTTP_COOKIE_KEY_FILE must name a file in at most 255 characters"},
      {"cookie key path over capacity", base_settings + "HTTP_COOKIE_KEY_FILE=" + std::string(256, 'c') + "\n",
       "HTTP_COOKIE_KEY_FILE must name a file in at most 255 characters"},
      {"an HTTP port out of range", base_settings + "HTTP_PORT=65536\n",
       "\nConfiguration error: HTTP_PORT must be a port number from 1 to 65535, not \"65536\"\n"
       "Exiting...\n"},
      {"an HTTP port that is no number", base_settings + "HTTP_PORT=https\n",
       "HTTP_PORT must be a port number from 1 to 65535"},
      {"plain HTTP neither on nor off", base_settings + "HTTP_PLAIN=yes\n",
       "HTTP_PLAIN must be a whole number from 0 to 1"},
  };
  std::vector<refusal> all(std::begin(cases), std::end(cases));
  // A port that is not the one written would have the server listen where nobody looks.
  for (const std::string port : {"abc", "99999", "65536", "-1", "0", "+5", "15001x", "15001 ",
                                 "", "0x10", "1\t", "000000000000000", "000000000065536"}) {
    // The refused text is quoted back, with a tab shown as the two characters \t, hence the
    // special case. 000000000065536 fits the 15 characters, so it passes the length check and has
    // to fail on its value, one past 65535. "15001 " is refused although a space in front of the
    // digits is accepted in the first test.
    all.push_back({"bad port", "PASSWORD_FILE=p\nPORT_NO=" + port + "\n",
                   "\nConfiguration error: PORT_NO must be a port number from 1 to 65535, not \"" +
                       std::string(port == "1\t" ? "1\\t" : port) + "\"\nExiting...\n"});
  }
  // An address that is not the one written would have the server listen where nobody
  // looks, or everywhere.
  for (const std::string address : {"", "localhost", "127.1", "0x7f.0.0.1", "[::1]", "::g",
                                    " ::1", "::1 ", "1.2.3.4/8", "::1\t"}) {
    all.push_back({"bad bind address", base_settings + "BIND_ADDRESS=" + address + "\n",
                   "\nConfiguration error: BIND_ADDRESS must be an IPv4 address in dotted-decimal "
                   "form or an IPv6 address, not \"" +
                       std::string(address == "::1\t" ? "::1\\t" : address) + "\"\nExiting...\n"});
  }
  // One character more than the 63 allowed. The text is no address either, so the expected message
  // shows that length is checked before form.
  all.push_back({"bind address over capacity", base_settings + "BIND_ADDRESS=" +
                 std::string(64, '1') + "\n", "\nConfiguration error: the value of BIND_ADDRESS is "
                 "longer than 63 characters\nExiting...\n"});
  for (const refusal& c : all) {
    SCOPED_TRACE(c.name + std::string(c.file ? ": " + *c.file : ""));
    temp_dir dir;
    // Without a file the directory still exists, so the path given to read_config is valid but
    // leads to nothing.
    if (c.file) write_text(dir / "config", *c.file);
    captured_trace trace;
    EXPECT_FALSE(server::read_config((dir / "config").c_str()));
    // The whole trace is added to the failure message, since the comparison alone would show only
    // positions and not what was printed.
    EXPECT_NE(trace.text().find(c.trace_fragment), std::string::npos) << trace.text();
  }
}

// The extended protocol's settings: spoken unless turned off, and an upload limit in bytes
// (0: none), each with its trace line.
TEST(ReadConfig, TakesTheExtendedProtocolSettings) {
  struct row {
    const char* name;
    std::string extra;
    bool extensions;
    // Empty both when the key is absent and when its value is 0. 64 bits are needed: the largest
    // limit tested, 999999999999999, does not fit in 32.
    std::optional<std::uint64_t> max_upload;
    std::string trace_after;  // after the two base settings' trace lines
  };
  // The largest limit is 15 nines, the longest value accepted; 16 nines are refused in the test
  // above. In the last row 000 lifts the earlier limit of 5, so the last value wins even when it
  // means no limit, and the trace shows it as 0.
  const row rows[] = {
      {"defaults", "", true, std::nullopt, ""},
      {"plain protocol only, uploads limited", "EXTENSIONS=0\nMAX_UPLOAD_SIZE=1048576\n", false,
       1048576, ".....EXTENSIONS = 0.....\n.....MAX_UPLOAD_SIZE = 1048576.....\n"},
      {"the largest upload limit", "EXTENSIONS=1\nMAX_UPLOAD_SIZE=999999999999999\r\n", true,
       999999999999999, ".....EXTENSIONS = 1.....\n.....MAX_UPLOAD_SIZE = 999999999999999.....\n"},
      {"an upload limit of 0 is none", "MAX_UPLOAD_SIZE=5\nMAX_UPLOAD_SIZE=000\n", true,
       std::nullopt, ".....MAX_UPLOAD_SIZE = 5.....\n.....MAX_UPLOAD_SIZE = 0.....\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    temp_dir dir;
    write_text(dir / "config", base_settings + r.extra);
    captured_trace trace;
    const std::optional<server::server_config> config = server::read_config((dir / "config").c_str());
    ASSERT_TRUE(config);
    EXPECT_EQ(config->extensions, r.extensions);
    // Compares the optionals themselves: a limit stored as a present 0 would differ from nullopt
    // and fail.
    EXPECT_EQ(config->max_upload_size, r.max_upload);
    EXPECT_EQ(trace.text(),
              head + ".....Port No = 1.....\n.....Password_File = p.....\n" + r.trace_after + tail);
  }
}

}  // namespace

}  // namespace fsrv::test
