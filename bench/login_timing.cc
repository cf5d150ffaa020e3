// What a failed login costs for a user the password file does not hold, against one whose
// entry is a yescrypt hash: the two should take about as long, so that the time of the
// answer does not tell which user names exist. Starts the real server in a scratch
// directory on loopback port 15201 and times the 'p' request of alternating tries.
//   login_timing SERVER [TRIES]
#include <crypt.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/unique_fd.h"
#include "protocol/connection.h"
#include "protocol/requests.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
constexpr std::uint16_t port = 15201;

std::string yescrypt(const char* password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return {};
  const auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password, salt, data.get(), sizeof *data);
  return hash ? hash : "";
}

fsrv::protocol::connection connect_server() {
  for (int attempt = 0; attempt < 200; ++attempt) {
    fsrv::base::unique_fd fd = fsrv::base::tcp_socket().value_or({});
    if (fd && fsrv::base::connect_ipv4(fd.get(), fsrv::base::ipv4_loopback(port)))
      return fsrv::protocol::connection(std::move(fd));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return {};
}

// Sends a request and reads its whole six-byte reply, whatever it says.
bool answered(fsrv::protocol::connection& conn, const char* request, std::size_t size) {
  return conn.send_all(request, size) &&
         conn.read_reply().kind != fsrv::protocol::reply_kind::lost;
}

// Seconds from sending a wrong password for user to its answer; negative on failure.
double failed_login(const char* user) {
  fsrv::protocol::connection conn = connect_server();
  char buf[fsrv::protocol::message_size];
  if (!conn.open() || !answered(conn, buf, fsrv::protocol::build_user_request(buf, user)))
    return -1;
  const std::size_t n = fsrv::protocol::build_password_request(buf, "not-the-password");
  const auto start = steady::now();
  if (!answered(conn, buf, n)) return -1;
  const double seconds = std::chrono::duration<double>(steady::now() - start).count();
  char quit[fsrv::protocol::short_request_size];
  conn.send_all(quit, fsrv::protocol::build_quit_request(quit));
  return seconds;
}

// In a fresh network namespace loopback is down.
void bring_loopback_up() {
  const fsrv::base::unique_fd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  if (::ioctl(fd.get(), SIOCGIFFLAGS, &request) != 0) return;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  ::ioctl(fd.get(), SIOCSIFFLAGS, &request);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: login_timing SERVER [TRIES]\n");
    return 2;
  }
  const std::string server = fs::absolute(argv[1]).string();
  const int tries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
  bring_loopback_up();
  const std::string hash = yescrypt("the-password");
  if (hash.empty()) return 1;
  char pattern[] = "/tmp/fsrv-login-timing-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  std::ofstream(dir / "config") << "PORT_NO=" << port << "\nPASSWORD_FILE=passwd\n";
  std::ofstream(dir / "passwd") << "guest x u\nalice " << hash << " u\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(pattern) != 0) ::_exit(127);
    std::freopen("/dev/null", "w", stdout);
    ::execl(server.c_str(), server.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::vector<double> known;
  std::vector<double> unknown;
  bool ok = true;
  for (int i = 0; i < tries && ok; ++i) {
    const double k = failed_login("alice");
    const double u = failed_login("mallory");
    ok = k >= 0 && u >= 0;
    known.push_back(k);
    unknown.push_back(u);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  fs::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "login_timing: the server did not answer\n");
    return 1;
  }
  const double k = median(known);
  const double u = median(unknown);
  std::printf("failed login, median of %d: known user (yescrypt) %.2f ms, unknown user %.2f ms, "
              "unknown/known %.2f\n",
              tries, k * 1e3, u * 1e3, u / k);
  return 0;
}
