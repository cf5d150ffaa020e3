#include "server/sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/net.h"
#include "base/signals.h"
#include "server/listener.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

struct running_session {
  pid_t pid;
  in_addr_t address;
  std::uint64_t serial;  // never given twice, unlike a pid
  bool ended = false;    // its connection has ended; the process may still be collected
};

// How a session tells the accept loop that its connection is ending, so that MAX_PER_ADDRESS
// counts live sessions only. Collecting ended processes before counting is not enough: a
// session closes its connection before its process ends, and a client that sees the close
// may be connected again, and accepted, before the process can be collected. So every
// session writes its serial number into one pipe (non-blocking, eight bytes: one atomic
// write) just before its connection closes, and the loop reads the pipe after each
// accept, before it counts. The write comes before the close, the close before the
// client sees the end, the client's new connection after that, and the accept after
// that: a session whose end a client can have seen is always marked ended. One pipe for
// all sessions costs the accept loop one descriptor, where a pipe each would cost as
// many as MAX_CLIENTS; a session that dies without writing is counted until it is
// collected, as before.
class end_notices {
 public:
  end_notices() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    read_.reset(fds[0]);
    write_.reset(fds[1]);
  }

  bool works() const { return read_.valid(); }
  int read_fd() const { return read_.get(); }
  int write_fd() const { return write_.get(); }

  // Marks every session whose notice has come as ended; notices of sessions already
  // collected are dropped.
  void collect(std::vector<running_session>& sessions) const {
    std::array<std::uint64_t, 64> serials{};
    for (;;) {
      // Reads of whole eight-byte writes, into a multiple of eight, are never cut.
      const ssize_t n = ::read(read_.get(), serials.data(), sizeof serials);
      if (n <= 0) return;
      for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof serials[0]; ++i)
        for (running_session& s : sessions)
          if (s.serial == serials[i]) s.ended = true;
    }
  }

 private:
  base::unique_fd read_;
  base::unique_fd write_;
};

// A session's side of it: writes its serial once. A full pipe (the loop has not read for
// thousands of ends) drops the notice, and the session counts until it is collected.
class end_notice {
 public:
  end_notice() = default;
  end_notice(int fd, std::uint64_t serial) : fd_(fd), serial_(serial) {}
  end_notice(end_notice&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), serial_(other.serial_) {}
  end_notice& operator=(end_notice&&) = delete;
  end_notice(const end_notice&) = delete;
  end_notice& operator=(const end_notice&) = delete;
  ~end_notice() { give(); }

  void give() {
    if (fd_ < 0) return;
    [[maybe_unused]] const ssize_t written = ::write(std::exchange(fd_, -1), &serial_, sizeof serial_);
  }

 private:
  int fd_ = -1;
  std::uint64_t serial_ = 0;
};

// Serves one accepted client on conn, TLS first where connections speak it: the handshake
// counts against the login limit, and a failed one is one trace line.
void serve_on(protocol::connection& conn, in_addr address, const server_context& server,
              std::chrono::steady_clock::time_point accepted_at) {
  const std::string peer = base::ipv4_text(address);
  if (server.tls) {
    const unsigned limit = server.config.login_timeout;
    std::string reason;
    if (!conn.secure_as_server(server.tls.get(), limit == 0 ? -1 : static_cast<int>(limit * 1000),
                               reason)) {
      trace("\nTLS handshake with %s failed: %s\n", peer.c_str(), reason.c_str());
      return;
    }
    trace("TLS %s with %s; files %s\n", conn.tls()->version(), peer.c_str(),
          conn.sends_files_directly() ? "go from the page cache to the kernel's TLS"
                                      : "are read and encrypted in large records");
  }
  serve_connection(conn, server, peer, accepted_at);
}

// Serves one accepted client; the accept loop is told of the end (notice) before the
// connection closes, so before the client can see it end.
void serve_client(accepted_client client, const server_context& server, end_notice notice = {}) {
  const auto accepted_at = std::chrono::steady_clock::now();
  protocol::connection conn(std::move(client.fd));
  serve_on(conn, client.address, server, accepted_at);
  notice.give();
  conn.close();
}

int serve_one_at_a_time(int listener, const server_context& server) {
  for (;;) {
    trace("Waiting for a new conection....\n");
    accepted_client client;
    while (!client.fd && !client.listener_broken)
      client = accept_client(listener, server.config.stall_timeout);
    if (client.listener_broken) return 255;
    serve_client(std::move(client), server);
  }
}

// Collects every session that has ended; with options 0, waits for every one to end.
void reap(std::vector<running_session>& sessions, int options = WNOHANG) {
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, options);
    if (pid <= 0) return;
    std::erase_if(sessions, [pid](const running_session& s) { return s.pid == pid; });
  }
}

// Counts the live sessions from address: an ended session does not count, collected or not.
bool over_address_limit(const std::vector<running_session>& sessions, const server_config& config,
                        in_addr address) {
  if (config.max_per_address == 0) return false;
  const auto same = std::count_if(sessions.begin(), sessions.end(), [&](const running_session& s) {
    return !s.ended && s.address == address.s_addr;
  });
  return static_cast<unsigned>(same) >= config.max_per_address;
}

// The session's own process: nothing of the listener stays open in it, and it ends when
// its client is served.
[[noreturn]] void run_session(const sigset_t& parent_mask, const std::vector<int>& inherited,
                              accepted_client client, const server_context& server,
                              end_notice notice) {
  for (const int fd : inherited) ::close(fd);
  ::sigprocmask(SIG_SETMASK, &parent_mask, nullptr);
  set_session_tag(::getpid());
  serve_client(std::move(client), server, std::move(notice));
  ::_exit(0);
}

// The signals that tell the server to stop.
constexpr int stop_signals[] = {SIGTERM, SIGINT, SIGHUP};

// Blocks SIGCHLD and the stop signals, so that sessions that end and a request to stop
// are told through a descriptor the accept loop polls; restores the mask when it goes.
class child_signals {
 public:
  child_signals() {
    // The stop signals the server took: one it was started to ignore (nohup) is not
    // among them and stays ignored.
    sigset_t watched = base::taken_ending_signals();
    sigaddset(&watched, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &watched, &saved_);
    fd_.reset(::signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK));
  }
  ~child_signals() { ::sigprocmask(SIG_SETMASK, &saved_, nullptr); }
  child_signals(const child_signals&) = delete;
  child_signals& operator=(const child_signals&) = delete;

  int fd() const { return fd_.get(); }
  const sigset_t& saved_mask() const { return saved_; }
  // Reads every signal that came: the stop signal among them, or 0.
  int drain() const {
    int stop = 0;
    signalfd_siginfo info{};
    while (::read(fd_.get(), &info, sizeof info) > 0)
      if (info.ssi_signo != SIGCHLD) stop = static_cast<int>(info.ssi_signo);
    return stop;
  }

 private:
  sigset_t saved_{};
  base::unique_fd fd_;
};

// Passes sig on to every session, each of which then removes its temporary file and
// ends, and waits for them: at most ten seconds, after which a session that still runs
// is killed (its temporary file is then left to the next start's sweep).
void stop_sessions(std::vector<running_session>& sessions, int sig) {
  for (const running_session& s : sessions) ::kill(s.pid, sig);
  for (int waited = 0; !sessions.empty() && waited < 1000; ++waited) {
    reap(sessions);
    if (!sessions.empty()) ::usleep(10000);
  }
  for (const running_session& s : sessions) ::kill(s.pid, SIGKILL);
  reap(sessions, 0);
}

int serve_at_once(int listener, const server_context& server) {
  const server_config& config = server.config;
  const child_signals children;
  if (children.fd() < 0) {
    report_error("signalfd", errno);
    return 255;
  }
  // Poll says a client is waiting; by the accept it may be gone, and the loop must not
  // block there.
  if (::fcntl(listener, F_SETFL, ::fcntl(listener, F_GETFL) | O_NONBLOCK) != 0) {
    report_error("fcntl", errno);
    return 255;
  }
  const end_notices notices;
  if (!notices.works()) {
    report_error("pipe2", errno);
    return 255;
  }
  // Room for every session at once: the loop allocates nothing as sessions come and go.
  std::vector<running_session> sessions;
  sessions.reserve(config.max_clients);
  std::uint64_t next_serial = 0;
  bool announced = false;
  for (;;) {
    notices.collect(sessions);
    reap(sessions);
    const bool room = sessions.size() < config.max_clients;
    if (room && !announced) {
      trace("Waiting for a new conection....\n");
      announced = true;
    }
    const short listen_events = room ? POLLIN : 0;
    pollfd watched[2] = {{children.fd(), POLLIN, 0}, {listener, listen_events, 0}};
    if (::poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      report_error("poll", errno);
      return 255;
    }
    if (watched[0].revents != 0) {
      if (const int stop = children.drain()) {
        stop_sessions(sessions, stop);
        base::end_by_signal(stop);
      }
    }
    if (!room || watched[1].revents == 0) continue;
    accepted_client client = accept_client(listener, config.stall_timeout);
    if (client.listener_broken) return 255;
    if (!client.fd) continue;
    announced = false;
    notices.collect(sessions);
    if (over_address_limit(sessions, config, client.address)) {
      trace("\nRefused %s: %u sessions from that address already\n",
            base::ipv4_text(client.address).c_str(), config.max_per_address);
      continue;
    }
    const std::uint64_t serial = next_serial++;
    const pid_t pid = ::fork();
    if (pid == 0)
      run_session(children.saved_mask(), {listener, children.fd(), notices.read_fd()},
                  std::move(client), server, end_notice(notices.write_fd(), serial));
    if (pid < 0) {
      const int error = errno;
      trace("\nRefused %s: no session could be started\n", base::ipv4_text(client.address).c_str());
      report_error("fork", error);
      continue;
    }
    sessions.push_back({pid, client.address.s_addr, serial});
  }
}

}  // namespace

int listen_backlog(const server_config& config) { return config.max_clients == 1 ? 3 : SOMAXCONN; }

int serve_clients(const base::unique_fd& listener, const server_context& server) {
  // What a session was writing when the server was told to stop goes with it; what a
  // killed server left is found here, unless another server's session still writes it.
  base::take_ending_signals(stop_signals);
  for (const std::string& left : base::remove_stale_temporary_files(server.tree.root.get()))
    trace("\nRemoved the leftover upload file %s\n", shown(left).c_str());
  if (server.config.max_clients == 1) return serve_one_at_a_time(listener.get(), server);
  return serve_at_once(listener.get(), server);
}

}  // namespace fsrv::server
