/*
 * Gives the tests their scratch directories, child processes, loopback sockets, request bytes and
 * views into /proc. A running_server puts these together: it writes its files into a temp_dir,
 * starts the server as a child_process with its output going to a trace file, and polls that file
 * until the server listens. The waits run against a steady-clock deadline, and running out of time
 * shows as false, an empty value or a short string, not as an exception. Failing to set up a
 * directory or a child does throw.
 */
#include "support/harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "base/io.h"
#include "base/net.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// mkdtemp writes the name it chose over the X's in place, which is why pattern is a modifiable
// string.
temp_dir::temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "fsrv-test-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

// Errors go into ec, since a destructor must not throw. Each directory gets its permissions back
// before the increment that descends into it. Symbolic links are skipped, because changing
// permissions follows a link and could reach a directory outside the tree.
temp_dir::~temp_dir() {
  std::error_code ec;
  // Restore permissions a test may have taken away, so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty string, which lets the waits below poll a file that
// does not exist yet. Reading to the end without asking for the size also suits /proc files, which
// report a size of 0.
std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_text(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// Runs a program by handing an exec to the other constructor as the child's body. execv does not
// search PATH, so argv[0] must be a path.
child_process::child_process(const std::vector<std::string>& argv, const std::string& cwd,
                             const std::string& stdout_path, const std::string& stderr_path)
    : child_process(
          [&argv] {
            std::vector<char*> args;
            for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            // Reached only when the exec failed, as a successful one does not return.
            return 127;
          },
          cwd, stdout_path, stderr_path) {}

// Forks, and in the child runs body with a pipe as its input and two files as its outputs; the
// child's exit status is what body returns. The child leaves through _exit, so it neither runs the
// test's exit handlers nor flushes stdio buffers copied from the test.
child_process::child_process(const std::function<int()>& body, const std::string& cwd,
                             const std::string& stdout_path, const std::string& stderr_path) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Closed in the parent when the constructor ends, so that a write after the child's end fails
  // instead of filling a pipe nobody reads.
  base::unique_fd read_end(pipe_fds[0]);
  stdin_.reset(pipe_fds[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Opened before the chdir, so relative paths count from the test's directory and not from cwd.
    // O_APPEND keeps what an earlier child wrote to the same file.
    const int out = ::open(stdout_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out < 0 || err < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(127);
    ::dup2(read_end.get(), 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::signal(SIGPIPE, SIG_DFL);
    // What an exec would close, so that a body in the test's own image holds no more than
    // a program would: above all not the test's end of the input pipe.
    ::close_range(3, ~0U, 0);
    ::_exit(body());
  }
}

// No child outlives its object, whether or not the test waited for it.
child_process::~child_process() { kill(); }

bool child_process::write_stdin(std::string_view text) {
  return stdin_ && base::write_all(stdin_.get(), text.data(), text.size());
}

// The child reads end of file once it has taken what is still in the pipe; later calls of
// write_stdin return false.
void child_process::close_stdin() { stdin_.reset(); }

// Polls with WNOHANG, at least once even for a timeout of 0. The status is kept, since a child can
// be reaped only once, and later calls return it at once. An exit with 3 gives 3, and death by
// SIGKILL gives 128 + 9 = 137. Empty means the child has not ended in time.
std::optional<int> child_process::wait_exit(milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  while (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (r < 0 || clock_type::now() >= deadline) break;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

// Reaps the child if it has ended; its status stays there for wait_exit.
bool child_process::running() { return !wait_exit(0ms); }

void child_process::kill() {
  // Once the child is reaped its number may belong to another process, so no signal may go to it
  // then.
  if (pid_ <= 0 || status_) return;
  ::kill(pid_, SIGKILL);
  // Reaps the child, so that it does not stay behind as a zombie.
  wait_exit(5000ms);
}

// SO_REUSEADDR lets a test bind a port whose earlier connections are still in TIME_WAIT. An
// invalid descriptor means that the bind or the listen failed, for instance because the port is
// taken.
base::unique_fd listen_on(std::uint16_t port) {
  base::unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), 4) != 0)
    return base::unique_fd();
  return fd;
}

// Close-on-exec, so a program started later does not hold the connection open.
base::unique_fd accept_within(int listener, milliseconds timeout) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return base::unique_fd();
  return base::unique_fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

base::unique_fd connect_loopback(std::uint16_t port, milliseconds timeout) {
  return connect_ip("127.0.0.1", port, timeout);
}

// Tries every 20 ms until the deadline, so a test may connect to a server that is still starting.
// Each attempt takes a new socket, as the state of one whose connect failed is unspecified. A
// timeout of 0 still makes one attempt.
base::unique_fd connect_ip(const std::string& ip, std::uint16_t port, milliseconds timeout) {
  const std::optional<base::socket_address> to = base::parse_ip(ip.c_str(), port);
  if (!to) return base::unique_fd();
  const auto deadline = clock_type::now() + timeout;
  for (;;) {
    base::unique_fd fd = base::tcp_socket(to->family()).value_or({});
    if (fd && base::connect_to(fd.get(), *to)) return fd;
    if (clock_type::now() >= deadline) return base::unique_fd();
    std::this_thread::sleep_for(20ms);
  }
}

base::unique_fd connect_from(const std::string& source, std::uint16_t port, milliseconds timeout) {
  const std::optional<base::socket_address> from = base::parse_ip(source.c_str());
  const base::socket_address to = base::to_socket_address(base::ipv4_loopback(port));
  if (!from) return base::unique_fd();
  const auto deadline = clock_type::now() + timeout;
  for (;;) {
    base::unique_fd fd = base::tcp_socket().value_or({});
    if (fd && ::bind(fd.get(), from->get(), from->size) == 0 && base::connect_to(fd.get(), to))
      return fd;
    if (clock_type::now() >= deadline) return base::unique_fd();
    std::this_thread::sleep_for(20ms);
  }
}

bool send_bytes(int fd, std::string_view bytes) {
  return base::send_all(fd, bytes.data(), bytes.size());
}

// With linger on and a time of 0, closing drops unsent data and sends a reset, so the peer gets
// ECONNRESET where an ordinary close would give it end of file.
void close_with_reset(unique_fd& fd) {
  const linger reset{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  fd.reset();
}

namespace {

// Waits for the socket to become readable within what is left of the deadline.
bool readable_before(int fd, clock_type::time_point deadline) {
  // Less than a millisecond rounds down to 0 and counts as expired. A negative value must not
  // reach poll, which would wait without limit.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
  if (left.count() <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(left.count())) > 0;
}

// done is asked before each wait, so a condition already met costs no time. limit keeps a receive
// from taking too much: when 4 of 6 bytes have come, the next asks for at most 2, and anything
// after them stays in the socket for the next call. There is no buffer between calls.
template <typename Done>
std::string recv_while(int fd, milliseconds timeout, std::size_t limit, Done done) {
  const auto deadline = clock_type::now() + timeout;
  std::string got;
  char buf[65536];
  while (!done(got) && readable_before(fd, deadline)) {
    const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, limit - got.size()), 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace

std::string recv_exact(int fd, std::size_t n, milliseconds timeout) {
  return recv_while(fd, timeout, n, [n](const std::string& got) { return got.size() >= n; });
}

std::string recv_until_close(int fd, milliseconds timeout) {
  return recv_while(fd, timeout, SIZE_MAX, [](const std::string&) { return false; });
}

// Compares only the end of what has come so far. If bytes after the suffix arrive with it, the
// wait goes on, so it fits answers after which the sender stops.
std::string recv_until(int fd, std::string_view suffix, milliseconds timeout) {
  return recv_while(fd, timeout, SIZE_MAX, [suffix](const std::string& got) {
    return got.size() >= suffix.size() && std::string_view(got).substr(got.size() - suffix.size()) == suffix;
  });
}

// A close by the peer makes the socket readable too, so it counts as something arriving.
bool nothing_arrives(int fd, milliseconds quiet) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(quiet.count())) == 0;
}

// Data still on its way is received and dropped, since the close comes after it. A reset counts as
// a close; another error, or the deadline, does not.
bool peer_closed(int fd, milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  char buf[4096];
  while (readable_before(fd, deadline)) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    if (n < 0) return false;
  }
  return false;
}

namespace {

// Reads the whole file again in each round, so text written before the call counts as well. It
// gives up at the deadline or as soon as go_on returned false and the text is not there.
template <typename Go_on>
bool wait_for_text_while(const std::string& path, std::string_view text, milliseconds timeout,
                         Go_on go_on) {
  const auto deadline = clock_type::now() + timeout;
  for (;;) {
    // Asked before the file is read: a process that wrote the text and then ended is seen
    // with the text.
    const bool going_on = go_on();
    if (read_text(path).find(text) != std::string::npos) return true;
    if (!going_on || clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

// Moves on by one character after a match, so overlapping ones count: "aa" is twice in "aaa".
std::size_t occurrences(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos; at = text.find(what, at + 1))
    ++n;
  return n;
}

// Counts from the start of the file, so n includes what was there before the call.
bool wait_for_count(const std::string& path, std::string_view what, std::size_t n,
                    milliseconds timeout) {
  const auto deadline = clock_type::now() + timeout;
  while (occurrences(read_text(path), what) < n) {
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

bool wait_for_text(const std::string& path, std::string_view text, milliseconds timeout) {
  return wait_for_text_while(path, text, timeout, [] { return true; });
}

// Gives up early when the process has ended, instead of waiting out the timeout for text that
// cannot come.
bool wait_for_text(const std::string& path, std::string_view text, child_process& process,
                   milliseconds timeout) {
  return wait_for_text_while(path, text, timeout, [&process] { return process.running(); });
}

// Turning '<' into '>' keeps out any token that begins with '<', such as "<SUC>". The same seed
// gives the same bytes.
std::string plain_content(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) {
    c = static_cast<char>(rng());
    if (c == '<') c = '>';
  }
  return s;
}

// The kernel lets a process open another's fd directory only if it has the rights to it. The
// descriptor is closed again at once; a process that is gone also gives false.
bool may_inspect(pid_t pid) {
  return unique_fd(::open(("/proc/" + std::to_string(pid) + "/fd").c_str(),
                          O_RDONLY | O_DIRECTORY | O_CLOEXEC))
      .valid();
}

uid_t ordinary_user() { return ::geteuid() == 0 ? 65534 : ::geteuid(); }

// The order matters: groups and group id go first, because after setuid the process has lost the
// right to change them. There is no way back to root, so this belongs in a child. Without root it
// changes nothing and returns true.
bool become_ordinary_user() {
  if (::geteuid() != 0) return true;
  const gid_t nobody_group = 65534;
  return ::setgroups(0, nullptr) == 0 && ::setgid(nobody_group) == 0 &&
         ::setuid(ordinary_user()) == 0;
}

// The /proc files of a process that is not dumpable belong to root instead of to its user. uid is
// the user the process runs as; for root both are 0 and the result is false.
bool not_dumpable(pid_t pid, uid_t uid) {
  struct stat st{};
  return ::stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 &&
         st.st_uid != uid;
}

// Asked about the calling process, it also counts the descriptor that the iteration itself holds
// open.
std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  for ([[maybe_unused]] const fs::directory_entry& e :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    ++count;
  return count;
}

// The kernel keeps this list per thread, and this is the first thread's: children forked by other
// threads are not in it.
std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> pids;
  std::istringstream children(read_text("/proc/" + std::to_string(pid) + "/task/" +
                                        std::to_string(pid) + "/children"));
  for (pid_t child = 0; children >> child;) pids.push_back(child);
  return pids;
}

namespace {

// How many threads of process pid are still listed (0: the process is gone).
std::size_t threads_of(pid_t pid) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end;
       !ec && it != end; it.increment(ec))
    ++count;
  return count;
}

}  // namespace

// Reads /proc instead of calling waitpid, so it also works for a process that is not a child of
// the test.
bool wait_until_ended(pid_t pid, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // The state follows the command name, which ends at the last ')'.
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    // In "12 (a) b) S 1" the last ')' is at 8 and the state 'S' at 10. The name may itself hold a
    // ')', so the first one would not do. An empty stat means that the process is gone.
    const std::size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size()) return true;
    const char state = stat[end + 2];
    // A process's first thread is a zombie as soon as it ends, while its other threads may
    // still hold its files: it has ended when it is the last.
    if ((state == 'Z' || state == 'X') && threads_of(pid) <= 1) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(milliseconds(10));
  }
}

std::string server_binary() { return FSRV_SERVER_BIN; }
std::string client_binary() { return FSRV_CLIENT_BIN; }
std::string announcer_binary() { return FSRV_ANNOUNCER_BIN; }

// The files are written before the start, because the server runs in "served" and reads them
// there. port goes only into the default configuration; one given by the caller is written
// unchanged.
running_server::running_server(std::string_view passwd_content, std::uint16_t port,
                               std::string_view config_content, server_start expected,
                               std::string_view binary)
    : port_(port), trace_path_(dir_ / "trace.log") {
  fs::create_directory(dir_.path() / "served");
  // Tests of failed logins go at their own pace; the delay has tests of its own.
  const std::string config = config_content.empty()
      ? "PORT_NO=" + std::to_string(port) + "\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n"
      : std::string(config_content);
  write_text(served("config"), config);
  write_text(served("passwd"), passwd_content);
  process_.emplace(std::vector<std::string>{binary.empty() ? server_binary() : std::string(binary)},
                   dir_ / "served", trace_path_,
                   dir_ / "stderr.log");
  // A server meant to end by itself is not waited for here, and ready_ keeps its initial value.
  if (expected == server_start::exit) return;
  ready_ = wait_for_text(trace_path_, "Waiting for a new conection....\n", *process_);
  // Adds a test failure with the trace and error output but does not throw, so the object exists
  // with ready_ false.
  if (!ready_) {
    const std::optional<int> status = process_->wait_exit(0ms);
    ADD_FAILURE() << "the server did not come to listen on port " << port << " ("
                  << (status ? "it ended with status " + std::to_string(*status) : "still running")
                  << ")\ntrace:\n" << trace() << "\nerror output:\n" << errors();
  }
}

// resize pads with NULs or cuts: a name longer than 48 characters loses its end, and one of
// exactly 48 has no NUL after it.
std::string user_request(std::string_view name) {
  std::string r = "u ";
  r += name;
  r.resize(50, '\0');
  return r;
}

// The offer stands right behind the name's NUL: for "alice" it begins at byte 2 + 5 + 1 = 8. A
// name too long for it gives the same bytes as user_request.
std::string offering_user_request(std::string_view name) {
  std::string r = "u ";
  r += name;
  r += '\0';
  // The offer only where it fits the 50 bytes whole.
  if (r.size() + ext_token.size() <= 50) r += ext_token;
  r.resize(50, '\0');
  return r;
}

std::string password_request(std::string_view password) {
  std::string r = "p ";
  r += password;
  r.resize(50, '\0');
  return r;
}

// Not padded, unlike the login requests: 'r' and "a" give "r a", a NUL, "<EOC>" and a NUL, 10
// bytes. The NULs are added as characters because one inside a literal would end it.
std::string file_request(char letter, std::string_view name) {
  std::string r(1, letter);
  r += ' ';
  r += name;
  r += '\0';
  r += "<EOC>";
  r += '\0';
  return r;
}

// Each step runs only if the one before succeeded, so the password goes out after the user name is
// accepted. Exactly six bytes are read per reply, which leaves anything after them for the caller.
bool log_in(int fd, std::string_view user, std::string_view password) {
  return send_bytes(fd, user_request(user)) && recv_exact(fd, 6) == suc_reply &&
         send_bytes(fd, password_request(password)) && recv_exact(fd, 6) == suc_reply;
}

}  // namespace fsrv::test
