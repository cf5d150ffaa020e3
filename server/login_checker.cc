#include "server/login_checker.h"

#include <fcntl.h>
#include <poll.h>
#include <openssl/rand.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/descriptor_passing.h"
#include "base/io.h"
#include "server/checker_channel.h"
#include "server/handler.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

using steady = std::chrono::steady_clock;

// The checker's end of one session's channel.
struct channel {
  base::unique_fd socket;
  int failed_checks = 0;
};

// The next request of c, or its end, and nothing more until c is watched again.
epoll_event watching(channel* c) {
  epoll_event event{};
  event.events = EPOLLIN | EPOLLONESHOT;
  event.data.ptr = c;
  return event;
}

// What the checker's threads share: the channels, and the ones held back after a failed
// check until their delay has passed.
class checker_state {
 public:
  checker_state(const checker_settings& settings, base::unique_fd poller)
      : settings_(settings), poller_(std::move(poller)),
        checks_(settings.password_file, settings.fingerprint_key.value_or(server::fingerprint_key{})) {}

  // Takes a channel the server handed over, and waits for its first request.
  void add(base::unique_fd socket) {
    auto owned = std::make_unique<channel>();
    owned->socket = std::move(socket);
    channel* c = owned.get();
    {
      const std::lock_guard lock(mutex_);
      channels_.emplace(c, std::move(owned));
    }
    epoll_event event = watching(c);
    if (::epoll_ctl(poller_.get(), EPOLL_CTL_ADD, c->socket.get(), &event) != 0) remove(c);
  }

  // The server has ended: the checker ends once its last channel has.
  [[noreturn]] void end_when_unused() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return channels_.empty(); });
    ::_exit(0);
  }

  // A worker: takes the channels whose requests have come, one at a time each.
  [[noreturn]] void work() {
    for (;;) {
      epoll_event event{};
      const int n = ::epoll_wait(poller_.get(), &event, 1, -1);
      if (n < 0 && errno != EINTR) {
        report_error("epoll_wait", errno);
        ::_exit(1);
      }
      if (n == 1) serve(static_cast<channel*>(event.data.ptr));
    }
  }

  // Gives back the channels whose delay has passed.
  [[noreturn]] void release_held() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (held_.empty()) {
        changed_.wait(lock);
        continue;
      }
      const auto [due, c] = *held_.begin();
      if (steady::now() < due) {
        changed_.wait_until(lock, due);
        continue;
      }
      held_.erase(held_.begin());
      // Unlocked: a channel that cannot be watched again is removed, which locks.
      lock.unlock();
      rearm(c);
      lock.lock();
    }
  }

 private:
  // One request from c, if one has come, and its answer; then c waits for the next, is
  // held back, or is closed.
  void serve(channel* c) {
    std::array<char, request_packet_capacity + 1> packet{};
    // A plain receive: descriptors a session sends along are closed by the kernel, never
    // taken; a packet larger than any request is seen whole in its size, and refused.
    const ssize_t got = ::recv(c->socket.get(), packet.data(), packet.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
      rearm(c);
      return;
    }
    // Empty at the channel's end, and for a packet larger than any request.
    const std::string_view received(
        packet.data(), got > 0 && static_cast<std::size_t>(got) < packet.size() ? static_cast<std::size_t>(got) : 0);
    const std::optional<check_request> request = decode_request(received);
    if (!request) {
      if (const std::optional<std::string_view> user_name = decode_fingerprint_request(received))
        answer_fingerprint(c, *user_name);
      else
        remove(c);  // the session has ended, or sends what no session sends
      explicit_bzero(packet.data(), packet.size());
      return;
    }
    std::array<char, field_capacity + 1> user_name{};
    std::array<char, field_capacity + 1> password{};
    request->user_name.copy(user_name.data(), request->user_name.size());
    request->password.copy(password.data(), request->password.size());
    explicit_bzero(packet.data(), packet.size());
    const credential_check check = checks_.check(user_name.data(), password);
    const answer_packet answer = encode_answer(check);
    // A session that does not read its answers is not waited for.
    if (::send(c->socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(answer.size())) {
      remove(c);
      return;
    }
    if (check.granted() != 0) {
      rearm(c);
      return;
    }
    if (++c->failed_checks >= max_failed_checks) {
      remove(c);  // the session closes its connection here too
      return;
    }
    if (settings_.failed_login_delay == 0) {
      rearm(c);
      return;
    }
    const std::lock_guard lock(mutex_);
    held_.emplace(steady::now() + std::chrono::seconds(settings_.failed_login_delay), c);
    changed_.notify_all();
  }

  // Not a password check: it neither counts as a failed one nor holds the channel back.
  void answer_fingerprint(channel* c, std::string_view user_name) {
    const fingerprint_answer_packet answer =
        encode_fingerprint_answer({checks_.line_fingerprint_of(user_name)});
    if (::send(c->socket.get(), answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(answer.size())) {
      remove(c);
      return;
    }
    rearm(c);
  }

  void rearm(channel* c) {
    epoll_event event = watching(c);
    if (::epoll_ctl(poller_.get(), EPOLL_CTL_MOD, c->socket.get(), &event) != 0) remove(c);
  }

  // No other thread has c: a channel is watched for one event at a time, or held.
  void remove(channel* c) {
    const std::lock_guard lock(mutex_);
    channels_.erase(c);
    changed_.notify_all();
  }

  const checker_settings settings_;
  base::unique_fd poller_;
  file_checker checks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<channel*, std::unique_ptr<channel>> channels_;
  std::multimap<steady::time_point, channel*> held_;
};

// A socket pair of packets, as the channels and the control are; false (with the error
// on the error output) when none could be made.
bool packet_pair(base::unique_fd& one, base::unique_fd& other) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
    report_error("socketpair", errno);
    return false;
  }
  one.reset(pair[0]);
  other.reset(pair[1]);
  return true;
}

// Receives one descriptor the server sent on control; invalid when control has ended.
base::unique_fd receive_channel(int control) {
  for (;;) {
    char byte = 0;
    base::unique_fd fd;
    if (base::receive_with_descriptor(control, &byte, 1, fd) <= 0) return {};
    if (fd) return fd;
    // The descriptor could not be taken (no room for it): its session is told by its
    // channel's end.
  }
}

// The checker's process: only the standard descriptors and control, and no handler of
// the server's. It ends when a signal stops it, or once the server has ended and no
// session is left to ask it.
[[noreturn]] void run_checker(base::unique_fd control, const checker_settings& settings) {
  constexpr int control_fd = 3;
  if (control.get() != control_fd) {
    if (::dup3(control.get(), control_fd, O_CLOEXEC) != control_fd) ::_exit(1);
    control.reset();
    control = base::unique_fd(control_fd);
  }
  ::close_range(control_fd + 1, ~0U, 0);
  // The signals that stop the server end the checker at once (it has nothing to finish),
  // those the server was started to ignore stay ignored, and none is held off.
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    struct sigaction taken {};
    if (::sigaction(sig, nullptr, &taken) == 0 && taken.sa_handler != SIG_IGN)
      std::signal(sig, SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // A channel for every session at once, however many the server runs.
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  base::unique_fd poller(::epoll_create1(EPOLL_CLOEXEC));
  if (!poller) {
    report_error("epoll_create1", errno);
    ::_exit(1);
  }
  // Lives until the process ends: no thread returns.
  const auto owned = std::make_unique<checker_state>(settings, std::move(poller));
  checker_state* state = owned.get();
  unsigned started = 0;
  try {
    std::thread([state] { state->release_held(); }).detach();
    for (; started < std::max(settings.workers, 1U); ++started)
      std::thread([state] { state->work(); }).detach();
  } catch (const std::system_error& e) {
    if (started == 0) {
      report_error("pthread_create", e.code().value());
      ::_exit(1);
    }
  }
  for (base::unique_fd fd = receive_channel(control.get()); fd; fd = receive_channel(control.get()))
    state->add(std::move(fd));
  state->end_when_unused();
}

// Starts a checker process and gives the server its end of the control channel. The
// checker is not the server's child but its grandchild, adopted by the system: the server
// collects its sessions by waiting for any child, and learns of the checker's end from
// the control channel. Called where the process runs no other thread (at start, and
// between sessions, whose helper threads are joined by then): the forked checker
// allocates, and a lock another thread held at the fork would stay held in it for ever.
base::unique_fd start_process(const checker_settings& settings) {
  base::unique_fd ours;
  base::unique_fd theirs;
  if (!packet_pair(ours, theirs)) return {};
  const pid_t between = ::fork();
  if (between < 0) {
    report_error("fork", errno);
    return {};
  }
  if (between == 0) {
    ours.reset();
    const pid_t checker = ::fork();
    if (checker == 0) run_checker(std::move(theirs), settings);
    ::_exit(checker < 0 ? errno : 0);
  }
  theirs.reset();
  int status = 0;
  while (::waitpid(between, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    report_error("fork", WIFEXITED(status) ? WEXITSTATUS(status) : EAGAIN);
    return {};
  }
  return ours;
}

}  // namespace

std::optional<login_checker> login_checker::start(const checker_settings& given) {
  checker_settings settings = given;
  if (!settings.fingerprint_key) {
    settings.fingerprint_key.emplace();
    if (RAND_bytes(settings.fingerprint_key->data(), static_cast<int>(settings.fingerprint_key->size())) != 1) {
      report("login checker: no random key from OpenSSL for the fingerprints of password lines\n");
      return std::nullopt;
    }
  }
  base::unique_fd control = start_process(settings);
  if (!control) return std::nullopt;
  return login_checker(std::move(settings), std::move(control));
}

bool login_checker::send_end(const base::unique_fd& end) const {
  const char byte = 0;
  return base::send_with_descriptor(control_.get(), &byte, 1, end.get(), MSG_DONTWAIT) == 1;
}

base::unique_fd login_checker::open_channel() {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!control_) {
      if (ended_) trace("\nThe login checker had ended: starting a new one\n");
      ended_ = false;
      control_ = start_process(settings_);
    }
    if (!control_) return {};
    if (waiting_.size() == waiting_capacity) {
      report_error("sendmsg", EAGAIN);
      return {};
    }
    base::unique_fd ours;
    base::unique_fd theirs;
    if (!packet_pair(ours, theirs)) return {};
    // Never waits: the server's loop has every other client to see to. Behind ends that
    // wait, this one waits too, so that they go in the order they came.
    waiting_.push_back(std::move(theirs));
    hand_over();
    if (control_) return ours;
  }
  return {};
}

void login_checker::hand_over(int timeout_ms) {
  std::size_t given = 0;
  while (given < waiting_.size()) {
    if (!send_end(waiting_[given])) {
      const int error = errno;
      if (error == EAGAIN) {
        std::optional<std::chrono::steady_clock::time_point> deadline;
        if (timeout_ms > 0)
          deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        if (timeout_ms == 0 || base::wait_ready(control_.get(), POLLOUT, deadline) != 1) break;
        timeout_ms = 0;  // the wait is for the first room only
        continue;
      }
      if (checker_ended(error)) {
        // Each waiting session sees its channel end, and is told no answer.
        control_.reset();
        waiting_.clear();
        ended_ = true;
        return;
      }
      // That end's session sees its channel end; the others still go.
      report_error("sendmsg", error);
    }
    ++given;
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(given));
}

void login_checker::descriptors(std::vector<int>& out) const {
  out.push_back(control_.get());
  for (const base::unique_fd& end : waiting_) out.push_back(end.get());
}

}  // namespace fsrv::server
