/*
 * Plays the announcer and the file service for the client core, and runs that core in a forked
 * child. A scripted_port listens from its constructor and accepts one client on a thread of its
 * own, where the script talks through a peer; the peer is destroyed when the script returns, which
 * closes the connection. Receives go through the peer's buffer and end at a deadline, so a missing
 * byte shows as a short string and not as a hang. A test sets up its ports first, then starts a
 * client_run, then joins the ports before it reads what their scripts stored.
 */
#include "support/fake_services.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <sstream>

#include <gtest/gtest.h>

#include "base/net.h"
#include "client/run_client.h"
#include "protocol/extended.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using clock_type = std::chrono::steady_clock;

}  // namespace

// Asks done before receiving, so bytes left over from an earlier step can satisfy it at once. It
// does not say why it stopped (done, deadline, close or error): callers look at buffered_ again.
template <typename Done>
void peer::fill_until(Done done, milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  char buf[65536];
  while (!done()) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    pollfd p{fd_.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return;
    const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n <= 0) return;
    buffered_.append(buf, static_cast<std::size_t>(n));
  }
}

// An n beyond the buffer takes all of it, as substr and erase both stop at the end. What is left
// stays for the next step.
std::string peer::cut(std::size_t n) {
  std::string head = buffered_.substr(0, n);
  buffered_.erase(0, n);
  return head;
}

// With 120 bytes buffered, take(50) receives nothing, returns 50 and leaves 70.
std::string peer::take(std::size_t n, milliseconds timeout) {
  fill_until([&] { return buffered_.size() >= n; }, timeout);
  return cut(std::min(n, buffered_.size()));
}

// The predicate leaves the match in at, which stays npos when delim never came. Each round
// searches the whole buffer, so a delim split between two receives is found. For "ab<EOC>cd" and
// "<EOC>", at is 2 and 2 + 5 = 7 bytes are cut.
std::string peer::take_through(std::string_view delim, milliseconds timeout) {
  std::size_t at = std::string::npos;
  fill_until([&] { return (at = buffered_.find(delim)) != std::string::npos; }, timeout);
  return cut(at == std::string::npos ? buffered_.size() : at + delim.size());
}

std::string peer::take_until_close(milliseconds timeout) {
  fill_until([] { return false; }, timeout);
  return cut(buffered_.size());
}

// A closed connection also ends the poll, and the send then fails, which is the true result.
// MSG_NOSIGNAL turns that failure into an errno instead of a SIGPIPE that would end the test;
// MSG_DONTWAIT keeps a full socket buffer from blocking past the deadline.
bool peer::flood(milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  const std::string filler(65536, 'x');
  for (;;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
    pollfd p{fd_.get(), POLLOUT, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) return false;
    if (::send(fd_.get(), filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
        errno != EAGAIN && errno != EINTR)
      return true;
  }
}

unanswered_port::unanswered_port(std::uint16_t port)
    : listener_(base::listen_ipv4(port, 0).value_or({})), filler_(connect_loopback(port)) {
  // Readable once the filler's connection is in the queue.
  pollfd p{listener_.get(), POLLIN, 0};
  // listener_ is declared before filler_, so the port is listening by the time the filler
  // connects. A backlog of 0 still leaves room for one connection on Linux, and the filler takes
  // it.
  ok_ = listener_ && filler_ && ::poll(&p, 1, 5000) == 1;
}

scripted_port::scripted_port(std::uint16_t port, std::string who,
                             std::function<void(peer&)> script)
    : listener_(listen_on(port)) {
  // The client core is forked from this process: the thread is to be waiting in its
  // accept by then, holding no lock of the allocator that the child would inherit taken.
  std::promise<void> waiting;
  // Taken before the promise moves into the thread's lambda, after which waiting is empty here.
  std::future<void> started = waiting.get_future();
  thread_ = std::thread([this, port, who = std::move(who), script = std::move(script),
                         waiting = std::move(waiting)]() mutable {
    if (!listener_) {
      waiting.set_value();
      return ADD_FAILURE() << "cannot listen on port " << port;
    }
    waiting.set_value();
    unique_fd c = accept_within(listener_.get(), client_arrival);
    if (!c) return ADD_FAILURE() << "the client never connected to " << who;
    peer p(std::move(c));
    script(p);
  });
  started.wait();
}

// Destroying a joinable std::thread would terminate the test, and the thread uses listener_. With
// no client this can wait the whole of client_arrival.
scripted_port::~scripted_port() { join(); }

// A second call does nothing, so the destructor may follow an explicit join.
void scripted_port::join() {
  if (thread_.joinable()) thread_.join();
}

fake_announcer::fake_announcer(std::string text)
    : scripted_port(15000, "the announcer", [text = std::move(text)](peer& p) {
        EXPECT_TRUE(p.send(text));
      }) {}

// The expectations do not stop the script: the reply goes out even after a wrong letter, so that
// the client can go on.
void accept_login(peer& p) {
  for (char letter : {'u', 'p'}) {
    EXPECT_EQ(p.take(50, 10000ms).substr(0, 1), std::string(1, letter));
    p.send(suc_reply);
  }
}

// Only the user name is answered with ext_token; the password gets the plain success reply.
void accept_extended_login(peer& p) {
  const std::string user = p.take(50, 10000ms);
  EXPECT_EQ(user.substr(0, 1), "u");
  EXPECT_TRUE(protocol::offers_extension(user)) << "no offer in the user name request";
  p.send(ext_token);
  EXPECT_EQ(p.take(50, 10000ms).substr(0, 1), "p");
  p.send(suc_reply);
}

// The log files lie beside this directory, not in it, so local_names never lists them.
client_run::client_run() { std::filesystem::create_directory(cwd()); }

// The fork happens inside emplace. The body owns what it captured, and a process from an earlier
// start is killed first.
void client_run::start(std::vector<std::string> args, const std::string& stderr_path,
                       std::function<bool()> in_child) {
  args.insert(args.begin(), "client");
  const std::string waits_path = dir_ / "waits.log";
  process_.emplace(
      [args = std::move(args), waits_path, in_child = std::move(in_child),
       send_upload = send_upload_, send_sized_upload = send_sized_upload_]() mutable {
        if (in_child && !in_child()) return 127;
        // Set in the child only, so the test process keeps its own send functions.
        test::send_marked_uploads_with(send_upload);
        test::send_sized_uploads_with(send_sized_upload);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        return client::run_client(static_cast<int>(args.size()), argv.data(),
                                  [&waits_path](std::chrono::seconds wait) {
                                    // Opened and closed for each wait, so the line is in the file
                                    // at once for waits() to read.
                                    std::ofstream(waits_path, std::ios::app) << wait.count() << '\n';
                                  });
      },
      cwd(), dir_ / "out.log", stderr_path.empty() ? dir_ / "err.log" : stderr_path);
}

std::set<std::string> client_run::local_names() const {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(cwd()))
    names.insert(entry.path().filename());
  return names;
}

// "2\n12\n" gives {2, 12}; no file yet gives an empty list.
std::vector<long> client_run::waits() const {
  std::istringstream in(read_text(dir_ / "waits.log"));
  std::vector<long> seconds;
  for (long s = 0; in >> s;) seconds.push_back(s);
  return seconds;
}

namespace extended_bytes {

// The length is given because the bytes may hold zeros.
std::string u64(std::uint64_t v) {
  char bytes[8];
  protocol::put_u64(bytes, v);
  return {bytes, 8};
}

// The middle field is the same in each call, so the bytes depend on size and offset alone.
std::string success_and_header(std::uint64_t size, std::uint64_t offset) {
  const auto h = protocol::build_file_header({size, 1234567890123456789, offset});
  return std::string(suc_reply) + std::string(h.data(), h.size());
}

std::string read_request(std::string_view name) {
  const auto params = protocol::build_read_params({});
  return file_request('r', name) + std::string(params.data(), params.size());
}

std::string list_request(bool details) {
  const auto params = protocol::build_list_params({details});
  return std::string(test::list_request) + std::string(params.data(), params.size());
}

// Declares size only; the content is for the caller to send.
std::string write_request(std::string_view name, std::uint64_t size) {
  const auto params = protocol::build_write_params({size});
  return file_request('w', name) + std::string(params.data(), params.size());
}

// The same seed gives the same bytes. The markers overwrite the middle and the start, so the
// length stays size as long as the second half has room for a whole marker; a smaller size would
// come out longer.
std::string marked_content(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  s.replace(size / 2, marker_bytes.size(), marker_bytes);
  return s.replace(0, marker_bytes.size(), marker_bytes);
}

}  // namespace extended_bytes

}  // namespace fsrv::test
