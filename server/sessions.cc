#include "server/sessions.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/atomic_file.h"
#include "base/net.h"
#include "base/signals.h"
#include "server/kept_upload.h"
#include "server/checker_channel.h"
#include "server/client_origin.h"
#include "server/http/session.h"
#include "server/listener.h"
#include "server/login_brake.h"
#include "server/output.h"
#include "server/session_phases.h"
#include "server/source_penalties.h"
#include "server/turned_away.h"

namespace fsrv::server {

namespace {

struct running_session {
  pid_t pid;
  base::host_key address;
  std::size_t place;  // in the session_phases: whether it has logged in
  std::chrono::steady_clock::time_point started;
  bool http = false;  // came to the HTTP front end's port
  // What of the session's place the penalties have taken in already.
  unsigned failures_noted = 0;
  bool login_noted = false;
  bool end_noted = false;
};

// What a session tells whoever counts sessions: that its client has logged in (before the
// client hears so), and that it has ended (before its connection closes, so before the
// client can see it end and connect again).
struct session_events {
  std::function<void()> logged_in;
  std::function<void()> ended;
  std::function<void()> failed_check;
  std::function<void()> answered;  // a whole request answered (HTTP)
};

// Serves one accepted client on conn, TLS first where connections speak it: the handshake
// counts against the login limit, and a failed one is one trace line.
void serve_on(protocol::connection& conn, const base::socket_address& address,
              const server_context& server, std::chrono::steady_clock::time_point accepted_at,
              const session_events& events, password_checker& checker, const http_front* http) {
  const std::string peer = base::address_text(address);
  if (server.tls) {
    const unsigned limit = server.config.login_timeout;
    if (const base::result<void> done = conn.secure_as_server(
            server.tls.get(), limit == 0 ? -1 : static_cast<int>(limit * 1000));
        !done) {
      trace("\nTLS handshake with %s failed: %s\n", peer.c_str(), done.failure().reason.c_str());
      return;
    }
    trace("TLS %s with %s; files %s\n", conn.tls()->version(), peer.c_str(),
          conn.sends_files_directly() ? "go from the page cache to the kernel's TLS"
                                      : "are read and encrypted in large records");
  }
  if (http) {
    http::serve_http_connection(conn, server, *http->key, peer, accepted_at,
                                {events.logged_in, events.failed_check, events.answered}, checker);
    return;
  }
  serve_connection(conn, server, peer, accepted_at, events.logged_in, events.failed_check,
                   &checker);
}

// The moment by which a client accepted at accepted_at must have logged in; none when
// there is no limit.
std::optional<std::chrono::steady_clock::time_point> login_deadline(
    const server_config& config, std::chrono::steady_clock::time_point accepted_at) {
  if (config.login_timeout == 0) return std::nullopt;
  return accepted_at + std::chrono::seconds(config.login_timeout);
}

// channel: the session's own to the login checker.
void serve_client(accepted_client client, const server_context& server, base::unique_fd channel,
                  const http_front& http, const session_events& events = {}) {
  const auto accepted_at = client.accepted_at;
  // With balancers in PROXY_FROM, a header from anyone else is a balancer left out of the
  // list: refused, never read as requests.
  const bool unasked_header =
      !client.through && !server.config.proxy_from.empty() &&
      sends_unasked_header(client.fd.get(), login_deadline(server.config, accepted_at));
  protocol::connection conn(std::move(client.fd));
  if (unasked_header) {
    trace("\nRefused %s: a PROXY header from an address not in PROXY_FROM\n",
          base::address_text(client.address).c_str());
  } else {
    // Closed before the connection is: a client that sees its session end finds nothing
    // of it still open in the server.
    const unsigned limit = server.config.login_timeout;
    channel_checker checker(std::move(channel), limit == 0 ? -1 : static_cast<int>(limit * 1000));
    serve_on(conn, client.address, server, accepted_at, events, checker,
             client.http ? &http : nullptr);
  }
  if (events.ended) events.ended();
  conn.close();
}

// Accepts a client from whichever of the two listeners polled ready: the file service's
// first.
accepted_client accept_ready(int listener, short listener_ready, int http_listener,
                             short http_ready, unsigned stall_timeout) {
  accepted_client client;
  if (listener_ready != 0) client = accept_client(listener, stall_timeout);
  if (!client.fd && !client.listener_broken && http_ready != 0) {
    client = accept_client(http_listener, stall_timeout);
    client.http = true;
  }
  return client;
}

int serve_one_at_a_time(int listener, const server_context& server, login_checker& checker,
                        const http_front& http) {
  kept_upload_sweeper sweeper(server.tree.root.get(),
                              std::chrono::seconds(server.config.upload_resume_timeout));
  const proxy_senders balancers(server.config);
  for (;;) {
    trace("Waiting for a new conection....\n");
    accepted_client client;
    while (!client.fd && !client.listener_broken) {
      // Between clients, the sweep of expired kept uploads has its turns.
      sweeper.run_if_due();
      pollfd waiting[] = {{listener, POLLIN, 0}, {http.listener, POLLIN, 0}};
      const int ready = ::poll(waiting, 2, sweeper.due_in());
      if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
      client = accept_ready(listener, waiting[0].revents, http.listener, waiting[1].revents,
                            server.config.stall_timeout);
      // Served one at a time, the server has nothing else to do while a balancer's header
      // comes.
      if (client.fd && balancers.trusts(client.address) &&
          !await_origin(client, login_deadline(server.config, client.accepted_at)))
        client = {};
    }
    if (client.listener_broken) return 255;
    if (!client.through) trace_connected(client);
    base::unique_fd channel = checker.open_channel();
    // Nothing else to see to: the checker's end goes before the session asks, within the
    // time the check's answer may take.
    const unsigned limit = server.config.login_timeout;
    checker.hand_over(limit == 0 ? -1 : static_cast<int>(limit * 1000));
    serve_client(std::move(client), server, std::move(channel), http);
  }
}

// A browser opens spare HTTP connections beside the one it uses and may never send a byte
// on them: one that ends while another session of its source is logged in is that user's,
// and owes nothing.
bool beside_a_login(const running_session& s, const std::vector<running_session>& sessions,
                    const session_phases& phases) {
  if (!s.http) return false;
  const base::host_key source = source_of(s.address);
  return std::any_of(sessions.begin(), sessions.end(), [&](const running_session& other) {
    return &other != &s && phases.has_logged_in(other.place) && source_of(other.address) == source;
  });
}

// Takes in what a session has told of its logins since the last look: each failed check
// and, once it is over (ended, or collected: a session may die without a word), an end
// without a login or a failed check, each owed by its source; a login clears the source.
void note_logins(running_session& s, const std::vector<running_session>& sessions,
                 const session_phases& phases, source_penalties& penalties, bool over) {
  if (!penalties.active()) return;
  const auto now = source_penalties::clock::now();
  const auto penalised = [&](std::optional<std::chrono::seconds> length, const char* why) {
    if (length)
      trace("\nPenalised %s for %lld seconds: %s\n", source_text(source_of(s.address)).c_str(),
            static_cast<long long>(length->count()), why);
  };
  for (const unsigned failures = phases.failed_checks(s.place); s.failures_noted < failures;
       ++s.failures_noted)
    penalised(penalties.failed_login(s.address, now), "failed logins");
  if (!s.login_noted && phases.has_logged_in(s.place)) {
    s.login_noted = true;
    penalties.logged_in(s.address);
  }
  over = over || phases.at(s.place) == session_phase::ended;
  // A client answered (an HTTP one, served pages that need no login) did not just hold
  // its place either.
  if (over && !s.end_noted && !s.login_noted && s.failures_noted == 0 && !phases.has_answered(s.place) &&
      !beside_a_login(s, sessions, phases))
    penalised(penalties.left_without_login(s.address, now - s.started, now),
              "sessions held without a login");
  if (over) s.end_noted = true;
}

// Collects every session that has ended, and frees its place; with options 0, waits for
// every one to end.
void reap(std::vector<running_session>& sessions, session_phases& phases,
          source_penalties& penalties, int options = WNOHANG) {
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, options);
    if (pid <= 0) return;
    std::erase_if(sessions, [&](running_session& s) {
      if (s.pid != pid) return false;
      note_logins(s, sessions, phases, penalties, true);
      phases.release(s.place);
      return true;
    });
  }
}

// Counts the live sessions from address: an ended session does not count, collected or
// not. Collecting ended processes before counting would not be enough: a session closes
// its connection before its process ends, and a client that sees the close may be
// connected again, and accepted, before the process can be collected; the session marks
// itself ended before the close.
bool over_address_limit(const std::vector<running_session>& sessions,
                        const session_phases& phases, const server_config& config,
                        const base::host_key& address) {
  if (config.max_per_address == 0) return false;
  const auto same = std::count_if(sessions.begin(), sessions.end(), [&](const running_session& s) {
    return s.address == address && phases.at(s.place) != session_phase::ended;
  });
  return static_cast<unsigned>(same) >= config.max_per_address;
}

// The session's own process: nothing of the listener stays open in it, and it ends when
// its client is served. It writes where it is into its place of phases, and nothing
// else.
[[noreturn]] void run_session(const sigset_t& parent_mask, const std::vector<int>& inherited,
                              accepted_client client, const server_context& server,
                              base::unique_fd channel, session_phases& phases,
                              std::size_t place, const http_front& http) {
  for (const int fd : inherited) ::close(fd);
  ::sigprocmask(SIG_SETMASK, &parent_mask, nullptr);
  set_session_tag(::getpid());
  serve_client(std::move(client), server, std::move(channel), http,
               {[&phases, place] { phases.set(place, session_phase::logged_in); },
                [&phases, place] { phases.set(place, session_phase::ended); },
                [&phases, place] { phases.count_failed_check(place); },
                [&phases, place] { phases.note_answered(place); }});
  ::_exit(0);
}

// Random early drop needs no secret, only draws that a client cannot line up with.
std::mt19937 drop_draws() {
  std::uint32_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed))
    seed = static_cast<std::uint32_t>(::getpid()) ^
           static_cast<std::uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  return std::mt19937(seed);
}

// The earlier of two poll timeouts in milliseconds, -1 standing for none.
int sooner(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return std::min(a, b);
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
void stop_sessions(std::vector<running_session>& sessions, session_phases& phases,
                   source_penalties& penalties, int sig) {
  for (running_session& s : sessions) {
    // Ended by the server, not by its client: nobody owes for that.
    s.end_noted = true;
    ::kill(s.pid, sig);
  }
  for (int waited = 0; !sessions.empty() && waited < 1000; ++waited) {
    reap(sessions, phases, penalties);
    if (!sessions.empty()) ::usleep(10000);
  }
  for (const running_session& s : sessions) ::kill(s.pid, SIGKILL);
  reap(sessions, phases, penalties, 0);
}

int serve_at_once(int listener, const server_context& server, login_checker& checker,
                  const http_front& http) {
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
  session_phases phases(config.max_clients);
  if (!phases.ok()) {
    report_error("mmap", errno);
    return 255;
  }
  const std::optional<login_brake> brake = brake_of(config);
  std::mt19937 draws = drop_draws();
  // read_config has checked the list.
  source_penalties penalties(config, std::move(parse_prefix_list(config.penalty_exempt))
                                         .value_or(std::vector<address_prefix>{}));
  turned_away told(!server.tls && config.extensions);
  // A balancer's connection is held here until its header has come, not in the session:
  // the limits and the penalties count by the client's address, which only the header
  // names. Held, it takes a place as a session would.
  const proxy_senders balancers(config);
  awaited_origins awaited(config.max_clients);
  std::vector<accepted_client> ready;  // header read, to be started one a turn
  ready.reserve(config.max_clients);
  // Room for every place from the start: the loop never allocates as sessions come and go.
  std::vector<running_session> sessions;
  sessions.reserve(config.max_clients);
  std::vector<pollfd> watched;
  watched.reserve(4 + turned_away::capacity + config.max_clients);
  std::vector<int> inherited;
  inherited.reserve(4 + login_checker::waiting_capacity + turned_away::capacity +
                    std::size_t{2} * config.max_clients);
  bool announced = false;
  kept_upload_sweeper sweeper(server.tree.root.get(), std::chrono::seconds(config.upload_resume_timeout));
  for (;;) {
    reap(sessions, phases, penalties);
    sweeper.run_if_due();
    const bool room = sessions.size() + awaited.held() + ready.size() < config.max_clients;
    if (room && !announced) {
      trace("Waiting for a new conection....\n");
      announced = true;
    }
    const short listen_events = room ? POLLIN : 0;
    // The checker's ends of channels that wait go as soon as the control has room.
    watched.assign({{children.fd(), POLLIN, 0},
                    {listener, listen_events, 0},
                    {http.listener, listen_events, 0},
                    {checker.handing_over() ? checker.control_fd() : -1, POLLOUT, 0}});
    told.watch(watched);
    const std::size_t told_held = told.held();
    awaited.watch(watched);
    const auto soon = turned_away::clock::now();
    const int wait_ms = ready.empty() ? sooner(sooner(told.timeout_ms(soon), awaited.timeout_ms(soon)),
                                               sweeper.due_in())
                                      : 0;
    if (::poll(watched.data(), watched.size(), wait_ms) < 0) {
      if (errno == EINTR) continue;
      report_error("poll", errno);
      return 255;
    }
    if (watched[0].revents != 0) {
      if (const int stop = children.drain()) {
        stop_sessions(sessions, phases, penalties, stop);
        base::end_by_signal(stop);
      }
    }
    if (watched[3].revents != 0) checker.hand_over();
    const std::span<const pollfd> polled(watched);
    told.serve(polled.subspan(4, told_held), turned_away::clock::now());
    awaited.serve(polled.subspan(4 + told_held), turned_away::clock::now(), ready);
    accepted_client client;
    if (!ready.empty()) {
      client = std::move(ready.back());
      ready.pop_back();
    } else {
      if (!room || (watched[1].revents == 0 && watched[2].revents == 0)) continue;
      client = accept_ready(listener, watched[1].revents, http.listener, watched[2].revents,
                            config.stall_timeout);
      if (client.listener_broken) return 255;
      if (!client.fd) continue;
      if (balancers.trusts(client.address)) {
        const auto deadline = login_deadline(config, client.accepted_at);
        awaited.add(std::move(client), deadline);
        continue;
      }
      trace_connected(client);
    }
    announced = false;
    const base::host_key from = base::key_of(client.address);
    const auto peer = [&client] { return base::address_text(client.address); };
    if (over_address_limit(sessions, phases, config, from)) {
      trace("\nRefused %s: %u sessions from that address already\n", peer().c_str(),
            config.max_per_address);
      continue;
    }
    // What the sessions have told of their logins counts before the new client: a guesser
    // hears its last "<ERR>" only once its source owes it, and connects again only then.
    for (running_session& s : sessions) note_logins(s, sessions, phases, penalties, false);
    const auto now = turned_away::clock::now();
    if (const std::optional<std::chrono::seconds> left = penalties.refused(from, now)) {
      trace("\nRefused %s: penalised for %lld more seconds\n", peer().c_str(),
            static_cast<long long>(left->count()));
      if (!client.http)
        told.add(std::move(client.fd),
               "server busy: too many failed logins from this address; try again in " +
                   std::to_string(left->count()) + " s",
               now);
      continue;
    }
    // A storm of guessers fills the sessions that have not logged in, and is turned away
    // more and more as they fill: the places of clients that have logged in stay free.
    const auto not_logged_in = static_cast<unsigned>(phases.count(session_phase::not_logged_in));
    if (brake && drop_new_client(not_logged_in, *brake, static_cast<std::uint32_t>(draws()))) {
      trace("\nRefused %s: %u sessions not logged in yet\n", peer().c_str(), not_logged_in);
      if (!client.http)
        told.add(std::move(client.fd), "server busy: too many clients logging in; try again later",
                 now);
      continue;
    }
    // Never empty while there is room: a place goes with every session collected.
    const std::optional<std::size_t> place = phases.take();
    base::unique_fd channel = place ? checker.open_channel() : base::unique_fd();
    // The session keeps nothing of the listener's: not the clients held to be told,
    // awaited or about to be started, nor the login checker's control socket and the
    // checker's ends of channels (its own included) that wait to be handed over.
    inherited.assign({listener, children.fd()});
    checker.descriptors(inherited);
    if (http.listener >= 0) inherited.push_back(http.listener);
    told.descriptors(inherited);
    awaited.descriptors(inherited);
    for (const accepted_client& next : ready) inherited.push_back(next.fd.get());
    const pid_t pid = place ? ::fork() : -1;
    if (pid == 0)
      run_session(children.saved_mask(), inherited, std::move(client), server, std::move(channel),
                  phases, *place, http);
    if (pid < 0) {
      const int error = errno;
      trace("\nRefused %s: no session could be started\n", peer().c_str());
      if (place) {
        phases.release(*place);
        report_error("fork", error);
      }
      continue;
    }
    sessions.push_back({pid, from, *place, now, client.http});
  }
}

}  // namespace

int listen_backlog(const server_config& config) { return config.max_clients == 1 ? 3 : SOMAXCONN; }

int serve_clients(const base::unique_fd& listener, const server_context& server,
                  login_checker& checker, const http_front& http) {
  // What a session was writing when the server was told to stop goes with it; what a
  // killed server left is found here, unless another server's session still writes it.
  base::take_ending_signals(stop_signals);
  // Cut uploads the server keeps for their users to continue stay for their time.
  for (const std::string& left :
       base::remove_stale_temporary_files(server.tree.root.get(),
                                          std::chrono::seconds(server.config.upload_resume_timeout)))
    trace("\nRemoved the leftover upload file %s\n", shown(left).c_str());
  if (http.listener >= 0 && ::fcntl(http.listener, F_SETFL, ::fcntl(http.listener, F_GETFL) | O_NONBLOCK) != 0) {
    report_error("fcntl", errno);
    return 255;
  }
  if (server.config.max_clients == 1)
    return serve_one_at_a_time(listener.get(), server, checker, http);
  return serve_at_once(listener.get(), server, checker, http);
}

}  // namespace fsrv::server
