// Our client against a server that turns it away for load: the menu says the server is
// busy, a run of commands tries again for a while and then gives up in one clear line;
// and clients that arrive all at once, with the server's defaults, all get in.
#include <crypt.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "client/busy_retry.h"
#include "support/harness.h"
#include "support/script_client.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

// Each wait lies between half of its step and all of it, the steps doubling from a
// quarter of a second to eight; none is given that would end past the time allowed.
TEST(BusyRetry, WaitsGrowAtRandomWithinTheirStepsAndStopWithinTheTimeAllowed) {
  for (const unsigned allowed : {0U, 1U, 60U, 600U}) {
    for (std::uint32_t seed = 0; seed < 20; ++seed) {
      SCOPED_TRACE(testing::Message() << allowed << " s allowed, seed " << seed);
      client::busy_retry retry(std::chrono::seconds(allowed), seed);
      auto now = client::busy_retry::clock::now();
      const auto deadline = now + std::chrono::seconds(allowed);
      std::chrono::milliseconds step = client::busy_retry::first;
      int waits = 0;
      for (; waits < 1000; ++waits) {
        const std::optional<std::chrono::milliseconds> wait = retry.next_wait(now);
        if (!wait) break;
        EXPECT_GE(*wait, step / 2);
        EXPECT_LE(*wait, step);
        now += *wait;
        EXPECT_LE(now, deadline);
        step = std::min(step * 2, client::busy_retry::longest);
      }
      EXPECT_LT(waits, 1000);
      // Given up only once even the shortest next wait would end too late, or nearly.
      EXPECT_GT(now + step, deadline - step / 2);
    }
  }
}

std::string yescrypt(const char* password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return "gensalt failed";
  crypt_data data{};
  const char* hash = crypt_rn(password, salt, &data, sizeof data);
  return hash ? hash : "crypt failed";
}

std::string config_with(std::string_view extra) {
  return "PORT_NO=15001\nPASSWORD_FILE=passwd\n" + std::string(extra);
}

// The real client with commands, started and left to run: its credentials alice and
// secret, its output in dir.
std::unique_ptr<child_process> start_client(const temp_dir& dir, int n,
                                            std::vector<std::string> args) {
  const std::string out = dir / ("out" + std::to_string(n));
  const std::string err = dir / ("err" + std::to_string(n));
  args.insert(args.begin(), client_binary());
  auto client = std::make_unique<child_process>(
      [args] {
        ::setenv("FSRV_USER", "alice", 1);
        ::setenv("FSRV_PASSWORD", "secret", 1);
        std::vector<char*> words;
        for (const std::string& a : args) words.push_back(const_cast<char*>(a.c_str()));
        words.push_back(nullptr);
        ::execv(words[0], words.data());
        return 127;
      },
      dir.path().string(), out, err);
  client->close_stdin();
  return client;
}

// A client that has its "<SUC>" for 'u', not logged in yet.
unique_fd waiting_for_password(const running_server& server) {
  unique_fd fd = server.connect();
  EXPECT_TRUE(fd && send_bytes(fd.get(), user_request("alice")));
  EXPECT_EQ(recv_exact(fd.get(), 6), suc_reply);
  return fd;
}

const std::vector<std::string> ls_command = {"--port", "15001", "127.0.0.1", "ls"};

// With the defaults every client that arrives in a crowd is served: below ten not
// logged in (or MAX_CLIENTS) none is turned away, and one of ours that is, past that,
// hears that the server is busy and comes again.
TEST(BusyClients, ACrowdArrivingAtOnceIsServedWholeWithTheDefaults) {
  struct row {
    unsigned max_clients;
    int clients;
  };
  const std::string passwd = "alice " + yescrypt("secret") + " u\n";
  for (const row r : {row{4, 10}, row{8, 10}, row{32, 32}, row{1024, 64}}) {
    SCOPED_TRACE(testing::Message() << r.clients << " clients, MAX_CLIENTS=" << r.max_clients);
    running_server server(passwd, 15001,
                          config_with("MAX_CLIENTS=" + std::to_string(r.max_clients) + "\n"));
    write_text(server.served("here"), "x");
    temp_dir dir;
    std::vector<std::unique_ptr<child_process>> clients;
    for (int i = 0; i < r.clients; ++i) clients.push_back(start_client(dir, i, ls_command));
    int served = 0;
    for (int i = 0; i < r.clients; ++i) {
      const std::optional<int> status = clients[i]->wait_exit(90000ms);
      if (status == 0) ++served;
      else ADD_FAILURE() << "client " << i << ": " << read_text(dir / ("err" + std::to_string(i)));
    }
    EXPECT_EQ(served, r.clients);
  }
}

// Turned away while another client holds the one place for clients not logged in yet: a
// run of commands tries again, and gets in once that client has logged in.
TEST(BusyClients, ARunOfCommandsTriesAgainUntilItIsLetIn) {
  running_server server("alice secret u\n", 15001, config_with("MAX_CLIENTS=4\nMAX_UNAUTHENTICATED=1\n"));
  write_text(server.served("here"), "x");
  const unique_fd holder = waiting_for_password(server);
  temp_dir dir;
  const std::unique_ptr<child_process> client = start_client(dir, 0, ls_command);
  ASSERT_TRUE(wait_for_text(server.trace_path(), "\nRefused 127.0.0.1: 1 sessions not logged in yet\n",
                            10000ms))
      << server.trace();
  ASSERT_TRUE(send_bytes(holder.get(), password_request("secret")));
  ASSERT_EQ(recv_exact(holder.get(), 6), suc_reply);
  EXPECT_EQ(client->wait_exit(60000ms), 0) << read_text(dir / "err0");
  EXPECT_NE(read_text(dir / "out0").find("here\n"), std::string::npos);
  // The waits are said, once, so that they are not taken for a hang.
  EXPECT_EQ(read_text(dir / "err0").find("The server is busy - trying again for up to "), 0u)
      << read_text(dir / "err0");
}

// Kept out, it gives up in the time allowed, with status 3 and one line that says why;
// the menu says the server is busy. A plain client is closed as by a server that speaks
// only the plain protocol, and says the connection was lost.
TEST(BusyClients, KeptOutTheClientSaysTheServerIsBusy) {
  running_server server("alice secret u\n", 15001, config_with("MAX_CLIENTS=4\nMAX_UNAUTHENTICATED=1\n"));
  const unique_fd holder = waiting_for_password(server);
  struct row {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
    std::string out;
  };
  const row rows[] = {
      {"no retry", {"--retry-busy", "0", "--port", "15001", "127.0.0.1", "ls"}, "", 3,
       "fsrv-client: login: the server is busy\n", ""},
      {"a second of retries", {"--retry-busy", "1", "--port", "15001", "127.0.0.1", "ls"}, "", 3,
       "The server is busy - trying again for up to 1 s\n"
       "fsrv-client: login: the server is busy, still after 1 s of trying again\n", ""},
      {"plain", {"--plain-protocol", "--port", "15001", "127.0.0.1", "ls"}, "", 3,
       "fsrv-client: login: the connection to the server was lost - TLS may be needed: try "
       "--tls or --cacert FILE\n",
       ""},
      // The menu says its connect went well, as it always does.
      {"the menu", {"--port", "15001", "127.0.0.1"}, "alice\nsecret\n", 255, "Success\n",
       "Please enter the UserName - Refused: server busy: too many clients logging in; try "
       "again later\n\nThe server is busy: try again later...exiting !!\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    script_client client;
    const run_outcome o = client.run(r.args, {}, r.input);
    EXPECT_EQ(o.status, r.status);
    EXPECT_EQ(o.err, r.err);
    EXPECT_TRUE(o.out.ends_with(r.out)) << o.out;
  }
}

}  // namespace

}  // namespace fsrv::test
