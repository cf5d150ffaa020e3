#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.h"

namespace fsrv::test {

using base::unique_fd;
using std::chrono::milliseconds;

// A fresh directory under the system's temporary directory, removed with all it holds.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

std::string read_text(const std::string& path);
void write_text(const std::string& path, std::string_view content);

// A program started by a test, stopped by its PID (SIGKILL) when the test is done with it.
class child_process {
 public:
  // Starts argv[0] in cwd. Standard input is a pipe the test writes to; standard output
  // and error go to the given files (appended).
  child_process(const std::vector<std::string>& argv, const std::string& cwd,
                const std::string& stdout_path, const std::string& stderr_path);
  // The same, with body run in a forked child of the test in place of a program; its
  // result is the exit status.
  child_process(const std::function<int()>& body, const std::string& cwd,
                const std::string& stdout_path, const std::string& stderr_path);
  ~child_process();
  child_process(const child_process&) = delete;
  child_process& operator=(const child_process&) = delete;

  pid_t pid() const { return pid_; }
  bool write_stdin(std::string_view text);
  void close_stdin();
  // The exit status (128 + signal for a killed child), or nullopt if it is still running
  // after timeout.
  std::optional<int> wait_exit(milliseconds timeout);
  bool running();
  void kill();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  unique_fd stdin_;
};

// Listens on 127.0.0.1:port (a stand-in for a service); an empty descriptor on failure.
unique_fd listen_on(std::uint16_t port);
// Accepts one connection on listener within timeout; an empty descriptor when none came.
unique_fd accept_within(int listener, milliseconds timeout);

// Connects to 127.0.0.1:port, retrying while nothing listens yet, up to timeout.
unique_fd connect_loopback(std::uint16_t port, milliseconds timeout = milliseconds(5000));
// The same to ip:port, ip an IPv4 or IPv6 address ("::1").
unique_fd connect_ip(const std::string& ip, std::uint16_t port,
                     milliseconds timeout = milliseconds(5000));
// The same to 127.0.0.1:port from source, another loopback address of the namespace
// (127.0.0.0/8 is all on lo), as a client of another host.
unique_fd connect_from(const std::string& source, std::uint16_t port,
                       milliseconds timeout = milliseconds(5000));

bool send_bytes(int fd, std::string_view bytes);
// Closes fd with a reset, as a peer that crashes or loses its network does.
void close_with_reset(unique_fd& fd);
// Receives exactly n bytes; fewer when the peer closes or timeout passes.
std::string recv_exact(int fd, std::size_t n, milliseconds timeout = milliseconds(5000));
// Receives until the peer closes or timeout passes.
std::string recv_until_close(int fd, milliseconds timeout = milliseconds(5000));
// Receives until the bytes so far end with suffix, the peer closes or timeout passes.
std::string recv_until(int fd, std::string_view suffix, milliseconds timeout = milliseconds(5000));
// True when nothing arrives within quiet and the connection is still open.
bool nothing_arrives(int fd, milliseconds quiet = milliseconds(300));
// True when the peer has closed (a receive returns 0) within timeout.
bool peer_closed(int fd, milliseconds timeout = milliseconds(5000));

// How many times what occurs in text.
std::size_t occurrences(std::string_view text, std::string_view what);
// Waits until the file holds what at least n times, up to timeout.
bool wait_for_count(const std::string& path, std::string_view what, std::size_t n,
                    milliseconds timeout = milliseconds(5000));

// Waits until the file holds text, up to timeout.
bool wait_for_text(const std::string& path, std::string_view text, milliseconds timeout = milliseconds(5000));
// The same, ending early (false) once process has exited without the text there.
bool wait_for_text(const std::string& path, std::string_view text, child_process& process,
                   milliseconds timeout = milliseconds(5000));

// size bytes from a fixed seed that never hold a '<', so the end marker cannot show up
// inside them.
std::string plain_content(std::size_t size, unsigned seed);

// How many descriptors process pid holds open.
std::size_t open_descriptors(pid_t pid);
// Whether this test may look into process pid (its descriptors, its memory). The server
// and the client make themselves not dumpable, and then only root may: a test run by an
// ordinary user skips what needs it.
bool may_inspect(pid_t pid);

// Several kernel checks let root through whatever a process asks for; a test of such a
// check runs its program as an ordinary user: nobody (65534) when the test runs as root,
// the test's own user otherwise.
uid_t ordinary_user();
// In a child about to exec a program: becomes ordinary_user(), groups and all; false when
// it could not.
bool become_ordinary_user();
// Whether process pid, running as the ordinary user uid, has made itself not dumpable
// (no core dump, no ptrace by its own user): the files of its /proc entry then belong to
// root (or, seen from a user namespace without root, to nobody) in place of uid.
bool not_dumpable(pid_t pid, uid_t uid);

// The child processes of process pid (a server's sessions, say).
std::vector<pid_t> children_of(pid_t pid);

// Waits until process pid, not necessarily a child of the test, has ended (it is gone or
// a zombie: its files are closed, its locks released), up to timeout.
bool wait_until_ended(pid_t pid, milliseconds timeout = milliseconds(5000));

// Paths of the programs under test.
std::string server_binary();
std::string client_binary();
std::string announcer_binary();

// How a test expects a server's start to end: listening, or with the server's exit (a
// configuration it refuses, a port it cannot bind).
enum class server_start { listening, exit };

// A server in its own served directory: writes "config" (by default PORT_NO port,
// PASSWORD_FILE "passwd" and no delay after a failed login) and "passwd", starts the real server with its trace in
// "trace.log" and its error output in "stderr.log" beside the directory, and waits until
// it listens or has ended. A server expected to listen that does not is a failure of the
// test, shown with its trace and error output; one expected to end is left to the test,
// which waits for its exit.
class running_server {
 public:
  // binary: another build of the server program (empty: the server's own).
  explicit running_server(std::string_view passwd_content = "", std::uint16_t port = 15001,
                          std::string_view config_content = {},
                          server_start expected = server_start::listening,
                          std::string_view binary = {});
  // Whether the server came to listen (always false when its exit is expected).
  bool ready() const { return ready_; }
  const temp_dir& dir() const { return dir_; }
  std::string served(std::string_view name) const { return dir_ / ("served/" + std::string(name)); }
  std::string trace() const { return read_text(trace_path_); }
  std::string trace_path() const { return trace_path_; }
  std::string errors() const { return read_text(dir_ / "stderr.log"); }
  std::uint16_t port() const { return port_; }
  child_process& process() { return *process_; }
  unique_fd connect() const { return connect_loopback(port_); }

 private:
  temp_dir dir_;
  std::uint16_t port_;
  std::string trace_path_;
  std::optional<child_process> process_;
  bool ready_ = false;
};

// Raw protocol requests as the client sends them.
std::string user_request(std::string_view name);
// The 'u' request as our client sends it unless told to speak plainly: the offer of the
// extended protocol in its filler, where the name leaves room for it.
std::string offering_user_request(std::string_view name);
std::string password_request(std::string_view password);
std::string file_request(char letter, std::string_view name);
inline constexpr std::string_view suc_reply{"<SUC>\0", 6};
inline constexpr std::string_view err_reply{"<ERR>\0", 6};
inline constexpr std::string_view marker_bytes{"<EOF>\0", 6};
inline constexpr std::string_view quit_request{"q<EOC>\0", 7};
inline constexpr std::string_view list_request{"l<EOC>\0", 7};
// The offer of the extended protocol, and the server's acceptance of it.
inline constexpr std::string_view ext_token{"<XT1>\0", 6};

// Logs in over fd with 'u' and 'p'; true when both replies are "<SUC>".
bool log_in(int fd, std::string_view user, std::string_view password);

}  // namespace fsrv::test
