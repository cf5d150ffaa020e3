// Where the programs meet: the client's ADDRESS as a host name, an IPv4 or an IPv6
// address, the ports it is told, the server's BIND_ADDRESS and the announcer's
// --bind-address, and the TLS name checks, with the real programs on the loopback
// addresses of the test's network namespace. A name of the client's own /etc/hosts is
// given in a private mount namespace, where that file is bound over the system's.
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/options.h"
#include "support/certs.h"
#include "support/fake_services.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view passwd = "alice pw s\n";
const std::string logged_in_and_quit = "\nSending choice - 4\n\nExiting...closing the socket !!\n";

// In a child about to become the client: a mount namespace of its own in which hosts is
// /etc/hosts, and the resolver asks a name server on loopback, where none answers, so
// that a name the file lacks is refused at once. false when that cannot be had.
bool use_hosts_file(const std::string& hosts, const std::string& resolv) {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount(hosts.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
    return false;
  // Without the file the resolver asks loopback anyway.
  return !std::filesystem::exists("/etc/resolv.conf") ||
         ::mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0;
}

// The real client with args, in dir, with hosts as its /etc/hosts when there is one.
child_process start_client(const temp_dir& dir, std::vector<std::string> args,
                           const std::optional<std::string>& hosts) {
  args.insert(args.begin(), client_binary());
  const std::string hosts_path = dir / "hosts";
  const std::string resolv_path = dir / "resolv.conf";
  if (hosts) {
    write_text(hosts_path, *hosts);
    write_text(resolv_path, "nameserver 127.0.0.1\noptions attempts:1 timeout:1\n");
  }
  return child_process(
      [args, hosts = hosts.has_value(), hosts_path, resolv_path]() mutable {
        if (hosts && !use_hosts_file(hosts_path, resolv_path)) return 126;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        return 127;
      },
      dir.path().string(), dir / "client.out", dir / "client.err");
}

// Whether a child of the test may have an /etc/hosts of its own.
bool private_hosts_work() {
  static const bool work = [] {
    temp_dir dir;
    write_text(dir / "hosts", "127.0.0.1 probe.test\n");
    write_text(dir / "resolv.conf", "nameserver 127.0.0.1\n");
    child_process probe([&dir] { return use_hosts_file(dir / "hosts", dir / "resolv.conf") ? 0 : 1; },
                        dir.path().string(), dir / "out", dir / "err");
    return probe.wait_exit(10000ms) == 0;
  }();
  return work;
}

// The test's authority and the certificates the rows name.
constexpr const char* named = "named";          // files.test, localhost, ::1
constexpr const char* elsewhere = "elsewhere";  // elsewhere.test alone

struct address_case {
  const char* name;
  std::string bind_address;  // the server's BIND_ADDRESS; empty: not set
  // The real announcer's arguments; nullopt: none runs.
  std::optional<std::vector<std::string>> announcer;
  // The client's arguments, the address last; "CA" stands for the authority's file.
  std::vector<std::string> client;
  std::optional<std::string> hosts{};  // the client's /etc/hosts
  const char* certificate = nullptr;   // the server speaks TLS with it
  std::uint16_t service_port = 15001;
  std::uint16_t stand_in_announcer = 0;  // a scripted announcer on this port
  int status = 0;
  std::string says = logged_in_and_quit;  // in the client's output
  std::string server_saw{};               // in the server's trace
  std::string announcer_saw{};            // in the announcer's trace
};

void PrintTo(const address_case& c, std::ostream* os) { *os << c.name; }

const std::vector<std::string> no_arguments;
const std::vector<std::string> on_both_families = {"--bind-address", "::"};
const std::string both_families_file = "::1 files.test\n127.0.0.1 files.test\n";

std::string accepted_by(const std::string& address) {
  return "The connection was accepted with the server " + address + "...\n";
}
std::string client_of(const std::string& address) {
  return "The Client " + address + " is connected...\n";
}
std::string announced_to(const std::string& address) {
  return "Announced port 01 to " + address + "\n";
}

const address_case address_cases[] = {
    {"Localhost", "", no_arguments, {"--no-wait", "localhost"}, {}, nullptr, 15001, 0, 0,
     accepted_by("127.0.0.1"), client_of("127.0.0.1"), announced_to("127.0.0.1")},
    {"Ipv4Address", "", no_arguments, {"--no-wait", "127.0.0.1"}, {}, nullptr, 15001, 0, 0,
     logged_in_and_quit, client_of("127.0.0.1"), announced_to("127.0.0.1")},
    {"Ipv6Address", "::", on_both_families, {"--no-wait", "::1"}, {}, nullptr, 15001, 0, 0,
     accepted_by("::1"), client_of("::1"), announced_to("::1")},
    {"Ipv6AddressInBrackets", "::", on_both_families, {"--no-wait", "[::1]"}, {}, nullptr, 15001,
     0, 0, logged_in_and_quit, client_of("::1"), announced_to("::1")},
    // Whichever of its addresses the resolver gives first, one stage must go on to the
    // other: the announcer listens on the IPv6 one alone, the server on the IPv4 one.
    {"NameOfBothFamiliesEachTriedInTurn", "127.0.0.1", std::vector<std::string>{"--bind-address", "::1"},
     {"--no-wait", "files.test"}, both_families_file, nullptr, 15001, 0, 0, accepted_by("::1"),
     client_of("127.0.0.1"), "Announcing port 01 on TCP port 15000 of ::1\n" + announced_to("::1")},
    {"NameTheHostsFileLacks", "", no_arguments, {"--no-wait", "missing.test"},
     "127.0.0.1 files.test\n", nullptr, 15001, 0, 255, "No address found for missing.test: "},
    // Neither the announcer nor the pauses: the real client would wait 14 s without --port.
    {"PortWithoutAnAnnouncer", "", std::nullopt, {"--port", "15099", "127.0.0.1"}, {}, nullptr,
     15099, 0, 0, "\033[2J\n\nPlease enter the UserName - ", client_of("127.0.0.1")},
    {"PortAfterAnEqualsSignToAName", "", std::nullopt, {"--port=15099", "localhost"}, {}, nullptr,
     15099, 0, 0, logged_in_and_quit, client_of("127.0.0.1")},
    {"AnnouncerOnAnotherPort", "", std::nullopt, {"--no-wait", "--announcer-port", "15077", "127.0.0.1"},
     {}, nullptr, 15001, 15077, 0, accepted_by("127.0.0.1") + "\nn = 0\nPort Received = 1\n",
     client_of("127.0.0.1")},
    // An IPv4 client of the socket for both families is named as IPv4.
    {"ServerOnBothFamiliesOverIpv4", "::", no_arguments, {"--no-wait", "127.0.0.1"}, {}, nullptr,
     15001, 0, 0, logged_in_and_quit, client_of("127.0.0.1"), announced_to("127.0.0.1")},
    {"ServerOnOneIpv6Address", "::1", std::nullopt, {"-p", "15001", "::1"}, {}, nullptr, 15001, 0,
     0, logged_in_and_quit, client_of("::1")},
    {"ServerOnOneIpv6AddressTurnsIpv4Away", "::1", std::nullopt, {"-p15001", "127.0.0.1"}, {},
     nullptr, 15001, 0, 255, "\033[2J\n error connecting\n"},
    {"AnnouncerOnIpv6Loopback", "::", std::vector<std::string>{"--bind-address=::1"},
     {"--no-wait", "::1"}, {}, nullptr, 15001, 0, 0, accepted_by("::1"), client_of("::1"),
     "Announcing port 01 on TCP port 15000 of ::1\n" + announced_to("::1")},
    {"AnnouncerOnIpv6LoopbackTurnsIpv4Away", "", std::vector<std::string>{"--bind-address", "::1"},
     {"--no-wait", "127.0.0.1"}, {}, nullptr, 15001, 0, 255,
     "Calling Connect....\nError creating the Socket...exiting !!\n"},
    {"TlsNameAmongTheDnsNames", "", no_arguments, {"--no-wait", "--cacert", "CA", "files.test"},
     "127.0.0.1 files.test\n", named, 15001, 0, 0, logged_in_and_quit,
     "TLS TLSv1.3 with 127.0.0.1"},
    {"TlsLocalhostAmongTheDnsNames", "", no_arguments, {"--no-wait", "--cacert", "CA", "localhost"},
     {}, named, 15001, 0, 0, logged_in_and_quit, "TLS TLSv1.3 with 127.0.0.1"},
    {"TlsNameNotAmongTheDnsNames", "", no_arguments, {"--no-wait", "--cacert", "CA", "localhost"},
     {}, elsewhere, 15001, 0, 255, "TLS: name mismatch: the certificate does not name localhost\n"},
    {"TlsIpv6AddressAmongTheIpAddresses", "::1", std::vector<std::string>{"--bind-address", "::1"},
     {"--no-wait", "--cacert", "CA", "[::1]"}, {}, named, 15001, 0, 0, logged_in_and_quit,
     "TLS TLSv1.3 with ::1"},
    // The certificate names localhost, which is 127.0.0.1, but not that address itself.
    {"TlsIpv4AddressNotAmongTheIpAddresses", "", no_arguments,
     {"--no-wait", "--cacert", "CA", "127.0.0.1"}, {}, named, 15001, 0, 255,
     "TLS: name mismatch: the certificate does not name 127.0.0.1\n"},
};

class ClientAddresses : public testing::TestWithParam<address_case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok() && pki.issue_for_names(named, "DNS:files.test,DNS:localhost,IP:::1") &&
                pki.issue_for_names(elsewhere, "DNS:elsewhere.test"))
        << read_text(keys / "openssl.err");
  }
  temp_dir keys;
  test_pki pki{keys};
};

TEST_P(ClientAddresses, ReachTheServiceOrSayWhyNot) {
  const address_case& c = GetParam();
  if (c.hosts && !private_hosts_work())
    GTEST_SKIP() << "no private mount namespace here, so no /etc/hosts of the client's own";
  temp_dir dir;
  std::optional<child_process> announcer;
  if (c.announcer) {
    std::vector<std::string> argv = {announcer_binary()};
    argv.insert(argv.end(), c.announcer->begin(), c.announcer->end());
    announcer.emplace(argv, dir.path().string(), dir / "announcer.log", dir / "announcer.err");
    ASSERT_TRUE(wait_for_text(dir / "announcer.log", "Announcing port 01", *announcer))
        << read_text(dir / "announcer.err");
  }
  std::optional<scripted_port> stand_in;
  if (c.stand_in_announcer != 0)
    stand_in.emplace(c.stand_in_announcer, "the announcer", [](peer& p) { p.send("01"); });
  std::string config = "PORT_NO=" + std::to_string(c.service_port) + "\nPASSWORD_FILE=passwd\n";
  if (!c.bind_address.empty()) config += "BIND_ADDRESS=" + c.bind_address + "\n";
  if (c.certificate) config += pki.settings(c.certificate);
  running_server server(passwd, c.service_port, config);
  ASSERT_TRUE(server.ready());

  std::vector<std::string> args = c.client;
  for (std::string& a : args)
    if (a == "CA") a = pki.ca();
  child_process client = start_client(dir, args, c.hosts);
  client.write_stdin("alice\npw\n4\n");
  client.close_stdin();
  // Far below the 14 s of the pauses that none of the rows may take.
  EXPECT_EQ(client.wait_exit(10000ms), c.status) << read_text(dir / "client.out");
  const std::string out = read_text(dir / "client.out");
  EXPECT_NE(out.find(c.says), std::string::npos) << out << read_text(dir / "client.err");
  if (c.status == 0) {
    EXPECT_NE(out.find(logged_in_and_quit), std::string::npos) << out;
  }
  if (!c.server_saw.empty()) {
    EXPECT_TRUE(wait_for_text(server.trace_path(), c.server_saw)) << server.trace();
  }
  if (!c.announcer_saw.empty()) {
    EXPECT_NE(read_text(dir / "announcer.log").find(c.announcer_saw), std::string::npos)
        << read_text(dir / "announcer.log");
  }
  if (stand_in) stand_in->join();
}

INSTANTIATE_TEST_SUITE_P(EndToEnd, ClientAddresses, testing::ValuesIn(address_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// BIND_ADDRESS is checked at start: a value that is no address stops the server with its
// reason in the trace, an address that is not the machine's with the bind's error.
TEST(BindAddress, AValueThatCannotBeListenedOnStopsTheServerAtStart) {
  struct refusal {
    std::string value;
    std::string trace;
    std::string errors;
  };
  const auto not_an_address = [](const std::string& value) {
    return "\nConfiguration error: BIND_ADDRESS must be an IPv4 address in dotted-decimal form "
           "or an IPv6 address, not \"" + value + "\"\nExiting...\n";
  };
  const refusal cases[] = {
      {"localhost", not_an_address("localhost"), ""},
      {"[::1]", not_an_address("[::1]"), ""},
      {"", not_an_address(""), ""},
      {"192.0.2.1", "\nBinding Failed...\n", "bind: 192.0.2.1 port 15001: Cannot assign requested address\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.value);
    running_server server(passwd, 15001,
                          "PORT_NO=15001\nPASSWORD_FILE=passwd\nBIND_ADDRESS=" + c.value + "\n",
                          server_start::exit);
    EXPECT_EQ(server.process().wait_exit(5000ms), 255);
    EXPECT_NE(server.trace().find(c.trace), std::string::npos) << server.trace();
    EXPECT_EQ(server.errors(), c.errors);
  }
}

// With --port the client neither asks an announcer nor pauses; with --announcer-port it
// asks there and pauses as before.
TEST(ClientPorts, PortSkipsTheAnnouncerAndBothPauses) {
  struct port_case {
    std::vector<std::string> args;
    std::uint16_t service;
    std::vector<long> waits;
    std::string set_up;  // what the client prints before the login
  };
  const port_case cases[] = {
      {{"--port", "15033", "127.0.0.1"}, 15033, {}, "\033[2J"},
      {{"--announcer-port", "15034", "127.0.0.1"}, 15001, {2, 12},
       "\033[2JThe Socket was created\nCalling Connect....\n" + accepted_by("127.0.0.1") +
           "\nn = 0\nPort Received = 7\n"},
  };
  for (const port_case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::optional<scripted_port> announcer;
    if (c.service == 15001)
      announcer.emplace(15034, "the announcer", [](peer& p) { p.send("07"); });
    scripted_port service(c.service, "the file service", [](peer& p) {
      accept_login(p);
      EXPECT_EQ(p.take_until_close(), quit_request);
    });
    client_run client;
    client.start(c.args);
    client.type("alice\npw\n4\n");
    client.close_input();
    EXPECT_EQ(client.wait_exit(), 0);
    EXPECT_EQ(client.out().substr(0, client.out().find("\n\nPlease enter the UserName")), c.set_up);
    EXPECT_EQ(client.waits(), c.waits);
    EXPECT_EQ(client.err(), "Success\n");
  }
}

// The client's command line, read in the test's own process: what each form sets.
TEST(ClientCommandLine, ShortLongAndEqualsFormsSetTheSameOptions) {
  struct parse_case {
    std::vector<std::string> args;
    int status;  // 0: a session with the options below
    std::optional<std::uint16_t> service_port{};
    std::uint16_t announcer_port = 15000;
    unsigned reply_timeout = 30;
    std::string address{};
  };
  const parse_case cases[] = {
      {{"--port", "15001", "h"}, 0, 15001, 15000, 30, "h"},
      {{"--port=15002", "h"}, 0, 15002, 15000, 30, "h"},
      {{"-p", "15003", "h"}, 0, 15003, 15000, 30, "h"},
      {{"-p15004", "h"}, 0, 15004, 15000, 30, "h"},
      {{"h", "--announcer-port=16000", "--reply-timeout=5"}, 0, std::nullopt, 16000, 5, "h"},
      {{"--reply-timeout", "7", "--", "-p"}, 0, std::nullopt, 15000, 7, "-p"},
      {{"--port=", "h"}, 2},                 // an empty value is none
      {{"--port", "0", "h"}, 2},
      {{"-p", "65536", "h"}, 2},
      {{"h", "-p"}, 2},                      // the value missing
      {{"h", "--announcer-port"}, 2},
      {{"--no-wait=yes", "h"}, 2},           // a flag given a value
      {{"-x", "h"}, 2},
      {{"--bogus", "h"}, 2},
      {{"-p", "15001"}, 255},                // no address
      {{"-p", "15001", "a", "b"}, 255},
  };
  for (const parse_case& c : cases) {
    std::vector<std::string> args = {"client"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string shown;
    for (const std::string& a : args) shown += " " + a;
    SCOPED_TRACE(shown);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const client::command_line read =
        client::read_command_line(static_cast<int>(args.size()), argv.data());
    EXPECT_EQ(read.status, c.status);
    ASSERT_EQ(read.session.has_value(), c.status == 0);
    if (!read.session) continue;
    EXPECT_EQ(read.session->service_port, c.service_port);
    EXPECT_EQ(read.session->announcer_port, c.announcer_port);
    EXPECT_EQ(read.session->reply_timeout, c.reply_timeout);
    EXPECT_EQ(read.session->address, c.address);
  }
}

}  // namespace

}  // namespace fsrv::test
