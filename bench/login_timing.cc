// What failed logins cost, against the real server on loopback port 15201 in a scratch
// directory.
//   login_timing SERVER [TRIES]
// A failed login for a user the password file does not hold, against one whose entry is
// a yescrypt hash: the two should take about as long, so that the time of the answer
// does not tell which user names exist. Times the 'p' request of alternating tries, with
// no delay after a failed check (the delay would hide a difference, not mend it), with
// one client served at a time and with sessions in processes of their own: a line each.
//   login_timing --storm [--config FILE] [--sources N] SERVER MAX_CLIENTS LOGINS ATTACKERS...
// A login storm: for each number of attackers, each looping failed logins as fast as it
// can, a real client logs in LOGINS times, with the brake off (MAX_UNAUTHENTICATED =
// MAX_CLIENTS, FAILED_LOGIN_DELAY=0) and on (their defaults), one after the other; with
// --config, under the settings of FILE instead (its PORT_NO and PASSWORD_FILE aside), as
// the package ships them. The attackers come from N addresses of 127.0.0.0/8 (127.0.0.2
// on), one by default; the real client from 127.0.0.1. A client that is turned away
// tries again at once; each login is given 30 seconds.
#include <crypt.h>
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/net.h"
#include "base/unique_fd.h"
#include "protocol/connection.h"
#include "protocol/requests.h"

namespace {

namespace fs = std::filesystem;
using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::uint16_t port = 15201;

std::string yescrypt(const char* password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt)) return {};
  const auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password, salt, data.get(), sizeof *data);
  return hash ? hash : "";
}

double seconds_since(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

// The real server in a scratch directory of its own, its trace dropped; stopped (SIGTERM)
// and its directory removed when this goes.
class scratch_server {
 public:
  scratch_server(const std::string& program, const std::string& config, const std::string& passwd) {
    char pattern[] = "/tmp/fsrv-login-timing-XXXXXX";
    if (!::mkdtemp(pattern)) return;
    dir_ = pattern;
    std::ofstream(dir_ / "config") << "PORT_NO=" << port << "\nPASSWORD_FILE=passwd\n" << config;
    std::ofstream(dir_ / "passwd") << passwd;
    std::fflush(stdout);  // the child's freopen would write out what is buffered again
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(pattern) != 0) ::_exit(127);
      std::freopen("/dev/null", "w", stdout);
      ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~scratch_server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  scratch_server(const scratch_server&) = delete;
  scratch_server& operator=(const scratch_server&) = delete;

 private:
  fs::path dir_;
  pid_t pid_ = -1;
};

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
  const double seconds = seconds_since(start);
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

// The median times of failed logins for a known and an unknown user, tries of each taken
// by turns, against the server started with config; false when it did not answer.
bool failed_login_times(const std::string& server, int tries, const std::string& hash,
                        const std::string& config, double& known, double& unknown) {
  std::vector<double> k;
  std::vector<double> u;
  const scratch_server running(server, "FAILED_LOGIN_DELAY=0\n" + config,
                               "guest x u\nalice " + hash + " u\n");
  for (int i = 0; i < tries; ++i) {
    k.push_back(failed_login("alice"));
    u.push_back(failed_login("mallory"));
    if (k.back() < 0 || u.back() < 0) return false;
  }
  known = median(k);
  unknown = median(u);
  return true;
}

// Both through the login checker: asked by the server's own process, where it serves one
// client at a time, and by sessions in processes of their own.
int timing(const std::string& server, int tries, const std::string& hash) {
  struct setting {
    const char* name;
    const char* config;
  };
  const setting settings[] = {
      {"MAX_CLIENTS=1", ""},
      {"MAX_CLIENTS=8", "MAX_CLIENTS=8\nMAX_UNAUTHENTICATED=8\n"},
  };
  for (const setting& s : settings) {
    double known = 0;
    double unknown = 0;
    if (!failed_login_times(server, tries, hash, s.config, known, unknown)) {
      std::fprintf(stderr, "login_timing: the server did not answer\n");
      return 1;
    }
    std::printf("failed login, median of %d, %s: known user (yescrypt) %.2f ms, unknown user "
                "%.2f ms, unknown/known %.2f\n",
                tries, s.name, known * 1e3, unknown * 1e3, unknown / known);
    std::fflush(stdout);
  }
  return 0;
}

// The storm's side of the wire: raw sockets from source (an address of 127.0.0.0/8, all of
// it on lo), each wait bounded by the socket's timeout.
fsrv::base::unique_fd storm_connect(in_addr source) {
  fsrv::base::unique_fd fd = fsrv::base::tcp_socket().value_or({});
  const sockaddr_in from = fsrv::base::ipv4_address(source, 0);
  if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
      !fsrv::base::connect_ipv4(fd.get(), fsrv::base::ipv4_loopback(port)))
    return {};
  if (!fsrv::base::set_io_timeout(fd.get(), 5)) return {};
  return fd;
}

// Sends a login request and waits for its reply: true for "<SUC>", false for "<ERR>";
// nullopt when the connection closed (or timed out) first.
std::optional<bool> login_step(int fd, char letter, std::string_view text) {
  char buf[fsrv::protocol::message_size];
  const std::size_t n = letter == 'u' ? fsrv::protocol::build_user_request(buf, text)
                                      : fsrv::protocol::build_password_request(buf, text);
  if (::send(fd, buf, n, MSG_NOSIGNAL) != static_cast<ssize_t>(n)) return std::nullopt;
  char reply[6];
  std::size_t got = 0;
  while (got < sizeof reply) {
    const ssize_t r = ::recv(fd, reply + got, sizeof reply - got, 0);
    if (r <= 0) return std::nullopt;
    got += static_cast<std::size_t>(r);
  }
  return std::memcmp(reply, "<SUC>", 5) == 0;
}

struct storm_counts {
  std::atomic<long> guesses{0};      // failed checks answered
  std::atomic<long> turned_away{0};  // connections closed before their first answer
};

// 127.0.0.n.
in_addr loopback_host(unsigned n) {
  in_addr host{};
  host.s_addr = htonl(INADDR_LOOPBACK + n);
  return host;
}

// One attacker: connects, guesses until the server closes the connection, and again.
void attack(const std::atomic<bool>& stop, storm_counts& counts, int id, int sources) {
  const std::string user = id % 2 == 0 ? "alice" : "mallory";
  const in_addr source = loopback_host(1 + static_cast<unsigned>(id % sources));
  while (!stop.load()) {
    const fsrv::base::unique_fd fd = storm_connect(source);
    if (!fd) continue;
    for (int guess = 0; !stop.load(); ++guess) {
      const std::optional<bool> named = login_step(fd.get(), 'u', user);
      if (!named) {
        if (guess == 0) ++counts.turned_away;
        break;
      }
      if (!login_step(fd.get(), 'p', "guess-" + std::to_string(guess))) break;
      ++counts.guesses;
    }
  }
}

struct real_login {
  double seconds = 0;
  int tries = 0;
  bool ok = false;
};

// A real client's login, tried again at once whenever it is turned away, for at most
// 30 seconds.
real_login log_in_during_storm() {
  const auto start = steady::now();
  real_login result;
  while (!result.ok && steady::now() - start < 30s) {
    ++result.tries;
    const fsrv::base::unique_fd fd = storm_connect(loopback_host(0));
    if (!fd) continue;
    result.ok = login_step(fd.get(), 'u', "alice") == std::optional<bool>(true) &&
                login_step(fd.get(), 'p', "the-password") == std::optional<bool>(true);
  }
  result.seconds = seconds_since(start);
  return result;
}

struct phase_result {
  std::vector<double> seconds;
  int tries = 0;
  int failed = 0;
  double guesses_per_second = 0;
  double turned_away_per_second = 0;
};

phase_result storm_phase(const std::string& server, const std::string& hash,
                         const std::string& config, int logins, int attackers, int sources) {
  const scratch_server running(server, config, "alice " + hash + " u\n");
  phase_result result;
  if (!connect_server().open()) return result;
  std::atomic<bool> stop{false};
  storm_counts counts;
  std::vector<std::thread> threads;
  for (int i = 0; i < attackers; ++i)
    threads.emplace_back(attack, std::cref(stop), std::ref(counts), i, sources);
  std::this_thread::sleep_for(2s);  // the storm settles
  // The storm's own rates, over three seconds of it.
  const long guesses_before = counts.guesses.load();
  const long turned_away_before = counts.turned_away.load();
  const auto measured_from = steady::now();
  std::this_thread::sleep_for(3s);
  const double window = seconds_since(measured_from);
  result.guesses_per_second = static_cast<double>(counts.guesses.load() - guesses_before) / window;
  result.turned_away_per_second =
      static_cast<double>(counts.turned_away.load() - turned_away_before) / window;
  for (int i = 0; i < logins; ++i) {
    const real_login login = log_in_during_storm();
    result.tries += login.tries;
    if (login.ok) result.seconds.push_back(login.seconds);
    else ++result.failed;
  }
  stop.store(true);
  for (std::thread& t : threads) t.join();
  return result;
}

std::string login_figures(const phase_result& r, int logins) {
  if (r.seconds.empty()) return "none logged in within 30 s";
  char text[160];
  std::snprintf(text, sizeof text, "%7.3f s (max %6.3f, %d of %d in, %.1f tries each)",
                median(r.seconds), *std::max_element(r.seconds.begin(), r.seconds.end()),
                static_cast<int>(r.seconds.size()), logins,
                static_cast<double>(r.tries) / logins);
  return text;
}

struct storm_setup {
  std::string server;
  unsigned max_clients = 1024;
  int logins = 5;
  std::vector<int> attacker_counts;
  std::string config_file;  // empty: the brake off and on
  int sources = 1;
};

// The settings of a config file but for the port and the password file, which the scratch
// server sets itself.
std::string settings_of(const std::string& path) {
  std::ifstream in(path);
  std::string settings;
  for (std::string line; std::getline(in, line);)
    if (!line.starts_with("PORT_NO=") && !line.starts_with("PASSWORD_FILE=")) settings += line + "\n";
  return settings;
}

int storm(const storm_setup& setup, const std::string& hash) {
  const std::string& server = setup.server;
  const int logins = setup.logins;
  if (!setup.config_file.empty()) {
    const std::string config = settings_of(setup.config_file);
    std::printf("login storm under the settings of %s, attackers from %d addresses: a real "
                "client's login (median of %d) while attackers loop failed logins\n",
                setup.config_file.c_str(), setup.sources, logins);
    std::printf("| attackers | login | failed checks/s | turned away/s |\n|---:|---|---:|---:|\n");
    for (const int attackers : setup.attacker_counts) {
      const phase_result r = storm_phase(server, hash, config, logins, attackers, setup.sources);
      std::printf("| %d | %s | %.0f | %.0f |\n", attackers, login_figures(r, logins).c_str(),
                  r.guesses_per_second, r.turned_away_per_second);
      std::fflush(stdout);
    }
    return 0;
  }
  const unsigned max_clients = setup.max_clients;
  std::printf("login storm, MAX_CLIENTS=%u: a real client's login (median of %d) while attackers "
              "loop failed logins; off: MAX_UNAUTHENTICATED=%u FAILED_LOGIN_DELAY=0, on: their "
              "defaults\n",
              max_clients, logins, max_clients);
  std::printf("| attackers | brake | login | failed checks/s | turned away/s |\n"
              "|---:|---|---|---:|---:|\n");
  for (const int attackers : setup.attacker_counts) {
    phase_result off;
    phase_result on;
    for (const bool brake : {false, true}) {
      phase_result& r = brake ? on : off;
      const std::string config =
          "MAX_CLIENTS=" + std::to_string(max_clients) + "\n" +
          (brake ? std::string()
                 : "MAX_UNAUTHENTICATED=" + std::to_string(max_clients) +
                       "\nFAILED_LOGIN_DELAY=0\n");
      r = storm_phase(server, hash, config, logins, attackers, setup.sources);
      std::printf("| %d | %s | %s | %.0f | %.0f |\n", attackers, brake ? "on" : "off",
                  login_figures(r, logins).c_str(), r.guesses_per_second,
                  r.turned_away_per_second);
      std::fflush(stdout);
    }
    if (!off.seconds.empty() && !on.seconds.empty())
      std::printf("| %d | off/on | %.2f | %.2f | |\n", attackers,
                  median(off.seconds) / median(on.seconds),
                  off.guesses_per_second / std::max(on.guesses_per_second, 1e-9));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const bool storm_mode = argc > 1 && std::string_view(argv[1]) == "--storm";
  storm_setup setup;
  int next = 2;
  for (; storm_mode && next + 1 < argc; next += 2) {
    const std::string_view flag = argv[next];
    if (flag == "--config")
      setup.config_file = fs::absolute(argv[next + 1]).string();
    else if (flag == "--sources")
      setup.sources = std::clamp(std::atoi(argv[next + 1]), 1, 250);
    else
      break;
  }
  if (argc < 2 || (storm_mode && argc < next + 4)) {
    std::fprintf(stderr, "usage: login_timing SERVER [TRIES]\n"
                         "       login_timing --storm [--config FILE] [--sources N] SERVER "
                         "MAX_CLIENTS LOGINS ATTACKERS...\n");
    return 2;
  }
  bring_loopback_up();
  const std::string hash = yescrypt("the-password");
  if (hash.empty()) return 1;
  if (!storm_mode) {
    const int tries = argc > 2 ? std::max(1, std::atoi(argv[2])) : 20;
    return timing(fs::absolute(argv[1]).string(), tries, hash);
  }
  setup.server = fs::absolute(argv[next]).string();
  setup.max_clients = static_cast<unsigned>(std::clamp(std::atoi(argv[next + 1]), 2, 1024));
  setup.logins = std::clamp(std::atoi(argv[next + 2]), 1, 99);
  for (int i = next + 3; i < argc; ++i)
    setup.attacker_counts.push_back(std::clamp(std::atoi(argv[i]), 1, 2048));
  return storm(setup, hash);
}
