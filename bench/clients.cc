// Many clients at once, for bench/run: forks N clients of one kind, holds them at a common
// start, lets them go together and reports each one's completion time from that start.
// Each client makes one transfer of KIND: null, a download into /dev/null; file, a
// download into a file; up, an upload.
//   bench_clients fsrv|fsrv-ext KIND PORT USER PASSWORD N SRCDIR OUTDIR
//     client I logs in, in the plain protocol (fsrv) or offering the extended one, which
//     the server must take (fsrv-ext), and downloads cI.bin into /dev/null or OUTDIR/cI.bin,
//     or uploads SRCDIR/cI.bin as upI.bin. A plain upload is stored once the reply to the
//     request after it has come (the download of the empty file "empty"), an extended one
//     once the server has answered it.
//   bench_clients raw KIND COPY_BIN PORT0 N SRCDIR OUTDIR
//     client I makes a plain copy of SRCDIR/cI.bin with COPY_BIN (bench_copy) over port
//     PORT0+I into /dev/null, OUTDIR/rawI.down or OUTDIR/rawI.up; the receiver listens
//     before the start.
//   bench_clients cmd N ARGV...
//     client I runs ARGV, with every "%d" in it replaced by I, and must exit with 0.
// On its standard output it prints "ready" once every client is set to go; the next line
// of its standard input starts them. It then prints "client I SECONDS" for each client
// (fsrv clients add the seconds from the start to their login done),
// "wall SECONDS" (the start to the last client's end) and "done"; fsrv clients keep their
// sessions open, so that the server's memory can be read, until the next line of input,
// and then quit. Exits with 0 when every client did all it should.
#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <span>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "base/unique_fd.h"
#include "protocol/connection.h"
#include "protocol/extended.h"
#include "protocol/requests.h"
#include "protocol/sized_stream.h"
#include "protocol/stream.h"

namespace {

namespace base = fsrv::base;
namespace protocol = fsrv::protocol;

// A client that waits this long for one byte has failed the run.
constexpr unsigned io_limit_seconds = 120;
// How long the parent waits for every client to be ready, and then to end.
constexpr int ready_limit_ms = 30'000;
constexpr int run_limit_ms = 3'600'000;

long long now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<long long>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// What a client tells the parent, through one pipe all of them share (a record is far
// below PIPE_BUF, so records never mix).
struct record {
  int client = 0;
  bool ready = false;  // ready to go, or ended
  bool ok = false;
  long long end_ns = 0;
  long long login_ns = 0;  // fsrv clients: when the login was done, or 0
};

struct client_pipes {
  int results = -1;  // write end
  int go = -1;       // read end: its end of file starts the client
  int quit = -1;     // read end: its end of file lets a held session quit
};

void tell(const client_pipes& pipes, const record& r) {
  if (!base::write_all(pipes.results, &r, sizeof r)) std::perror("bench_clients: results pipe");
}

// Blocks until the parent closes the other end of fd.
void await(int fd) {
  char c;
  while (base::read_some(fd, &c, 1) > 0) {
  }
}

bool fail(int client, const char* what, int error = 0) {
  if (error != 0)
    std::fprintf(stderr, "bench_clients: client %d: %s: %s\n", client, what, std::strerror(error));
  else
    std::fprintf(stderr, "bench_clients: client %d: %s\n", client, what);
  return false;
}

std::string numbered(const std::string& text, int client) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 2, "%d") == 0) {
      out += std::to_string(client);
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Starts argv in a child that dies with this process; -1 when it cannot.
pid_t spawn(const std::vector<std::string>& args, const char* out_path = nullptr) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (out_path != nullptr) {
    const int out = ::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) ::dup2(out, STDOUT_FILENO);
  }
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execvp(argv[0], argv.data());
  std::fprintf(stderr, "bench_clients: %s: %s\n", argv[0], std::strerror(errno));
  ::_exit(127);
}

bool exited_well(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// ---- our protocol ----

enum class kind { null, file, up };

bool kind_of(const std::string& text, kind& out) {
  if (text == "null") out = kind::null;
  else if (text == "file") out = kind::file;
  else if (text == "up") out = kind::up;
  else return false;
  return true;
}

struct fsrv_args {
  std::uint16_t port = 0;
  std::string user, password, src_dir, out_dir;
  bool extended = false;
  kind what = kind::null;
};

bool accepted(protocol::connection& conn, std::string_view request) {
  return !request.empty() && conn.send_all(request) && conn.read_reply().kind == protocol::reply_kind::suc;
}

std::string_view built(const char* request, std::size_t size) { return {request, size}; }

bool log_in(protocol::connection& conn, const fsrv_args& a, int client) {
  base::result<base::unique_fd> fd = base::tcp_socket();
  if (!fd) return fail(client, "connect", fd.failure().code);
  if (const base::result<void> connected = base::connect_ipv4(fd->get(), base::ipv4_loopback(a.port));
      !connected)
    return fail(client, "connect", connected.failure().code);
  // No delay, as the server's side has: the end marker after an upload's content and the
  // request after it would otherwise wait for a delayed acknowledgement (about 40 ms).
  static_cast<void>(base::tune_connection(fd->get()));
  static_cast<void>(base::set_io_timeout(fd->get(), io_limit_seconds));
  conn = protocol::connection(std::move(*fd));
  char request[protocol::message_size];
  if (a.extended) {
    const std::size_t n = protocol::build_offering_user_request(request, a.user);
    if (n == 0 || !conn.send_all(request, n)) return fail(client, "user name request", errno);
    const protocol::reply r = conn.read_reply();
    if (std::string_view(r.raw, protocol::token_size) != protocol::token_ext)
      return fail(client, "the server did not take the extended protocol");
  } else if (!accepted(conn, built(request, protocol::build_user_request(request, a.user)))) {
    return fail(client, "user name refused");
  }
  if (!accepted(conn, built(request, protocol::build_password_request(request, a.password))))
    return fail(client, "password refused");
  return true;
}

// Where a download goes: /dev/null, or a new file at path.
base::unique_fd open_target(const std::string& path) {
  return base::unique_fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

// Downloads name into path in the plain protocol; false unless the whole stream arrived.
bool download_plain(protocol::connection& conn, const std::string& name, const std::string& path,
                    int client, std::uint64_t& bytes) {
  char request[protocol::message_size];
  if (!accepted(conn, built(request, protocol::build_read_request(request, name))))
    return fail(client, ("download refused: " + name).c_str());
  const base::unique_fd out = open_target(path);
  if (!out) return fail(client, path.c_str(), errno);
  int write_error = 0;
  const protocol::stream_result r = protocol::receive_stream(conn, [&](const char* data, std::size_t n) {
    if (base::write_all(out.get(), data, n)) return true;
    write_error = errno;
    return false;
  });
  if (!r.complete()) return fail(client, ("download cut short: " + name).c_str(), r.error);
  if (!r.sink_ok) return fail(client, path.c_str(), write_error);
  bytes = r.bytes;
  return true;
}

// The same in the extended protocol, as the client takes it: the parameters with the
// request, the file header, the content by receive_exact_to_file, the trailer.
bool download_sized(protocol::connection& conn, const std::string& name, const std::string& path,
                    int client) {
  char message[protocol::message_size];
  std::string request(built(message, protocol::build_read_request(message, name)));
  request.append(protocol::build_read_params({}).data(), protocol::read_params_size);
  if (!accepted(conn, request)) return fail(client, ("download refused: " + name).c_str());
  const std::optional<std::string> head = protocol::receive_exact_bytes(conn, protocol::file_header_size);
  if (!head) return fail(client, "no file header", errno);
  const protocol::parsed<protocol::file_header> header = protocol::parse_file_header(*head);
  if (header.status != protocol::parse_status::ok || header.value.offset != 0)
    return fail(client, "a malformed file header");
  const base::unique_fd out = open_target(path);
  if (!out) return fail(client, path.c_str(), errno);
  const protocol::sized_result r =
      protocol::receive_exact_to_file(conn, header.value.size, out.get(), protocol::sink_refusal::stop);
  if (!r.complete()) return fail(client, ("download cut short: " + name).c_str(), r.error);
  if (!r.sink_ok) return fail(client, path.c_str(), r.write_error);
  return conn.read_reply().kind == protocol::reply_kind::suc || fail(client, "the download's trailer");
}

// Uploads path as name in the plain protocol, after the end-marker check a real client
// makes, and learns that it is stored from the reply to the download of "empty".
bool upload_plain(protocol::connection& conn, const std::string& path, const std::string& name, int client) {
  const base::unique_fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(client, path.c_str(), errno);
  const std::optional<protocol::start_check> start =
      protocol::check_file_start(in.get(), protocol::marker_check_window);
  if (!start || start->marker) return fail(client, "the upload holds the end marker or cannot be read");
  char request[protocol::message_size];
  if (!accepted(conn, built(request, protocol::build_write_request(request, name))))
    return fail(client, "upload refused");
  const protocol::send_result r = protocol::send_checked_file_content(conn, in.get(), start->checked);
  if (r.status != protocol::send_status::ok) return fail(client, "upload failed", r.error);
  if (!conn.send_all(protocol::end_marker)) return fail(client, "upload's end marker", errno);
  std::uint64_t empty = 1;
  return download_plain(conn, "empty", "/dev/null", client, empty) &&
         (empty == 0 || fail(client, "\"empty\" is not"));
}

// The same in the extended protocol: the size with the request, the server's start, the
// content by send_file_exact, the server's answer once it has stored the file. (The real
// client holds the last byte back until the rest has gone: one small send more.)
bool upload_sized(protocol::connection& conn, const std::string& path, const std::string& name, int client) {
  const base::unique_fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return fail(client, path.c_str(), errno);
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return fail(client, "fstat", errno);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  char message[protocol::message_size];
  std::string request(built(message, protocol::build_write_request(message, name)));
  request.append(protocol::build_write_params({size}).data(), protocol::write_params_size);
  if (!accepted(conn, request)) return fail(client, "upload refused");
  const std::optional<std::string> start = protocol::receive_exact_bytes(conn, 8);
  if (!start || protocol::get_u64(std::span<const char, 8>(start->data(), 8)) != 0)
    return fail(client, "no upload start at 0");
  const protocol::send_result r = protocol::send_file_exact(conn, in.get(), size);
  if (r.status != protocol::send_status::ok) return fail(client, "upload failed", r.error);
  return conn.read_reply().kind == protocol::reply_kind::suc || fail(client, "upload not stored");
}

bool transfer(protocol::connection& conn, const fsrv_args& a, int client) {
  const std::string mine = "c" + std::to_string(client) + ".bin";
  const std::string target = a.what == kind::null ? "/dev/null" : a.out_dir + "/" + mine;
  const std::string source = a.src_dir + "/" + mine;
  const std::string up = "up" + std::to_string(client) + ".bin";
  std::uint64_t bytes = 0;
  if (a.what == kind::up)
    return a.extended ? upload_sized(conn, source, up, client) : upload_plain(conn, source, up, client);
  return a.extended ? download_sized(conn, mine, target, client)
                    : download_plain(conn, mine, target, client, bytes);
}

int run_fsrv_client(const fsrv_args& a, int client, const client_pipes& pipes) {
  tell(pipes, {client, true, true, 0});
  await(pipes.go);
  protocol::connection conn;
  bool ok = log_in(conn, a, client);
  const long long login_ns = now_ns();
  ok = ok && transfer(conn, a, client);
  tell(pipes, {client, false, ok, now_ns(), login_ns});
  await(pipes.quit);
  if (!ok) return 1;
  char request[protocol::message_size];
  char rest[16];
  const bool closed = (conn.send_all(request, protocol::build_quit_request(request)) || fail(client, "quit", errno)) &&
                      (conn.receive(rest, sizeof rest) == 0 || fail(client, "the server did not close after quit"));
  return closed ? 0 : 1;
}

// ---- plain copies ----

struct raw_args {
  std::string copy_bin, src_dir, out_dir;
  int port0 = 0;
  kind what = kind::null;
};

std::set<int> listening_ports() {
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::FILE* f = std::fopen(table, "r");
    if (f == nullptr) continue;
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned slot = 0, address = 0, port = 0, state = 0;
      if (std::sscanf(line, " %u: %x:%x %*x:%*x %x", &slot, &address, &port, &state) == 4 && state == 0x0A)
        ports.insert(static_cast<int>(port));
    }
    std::fclose(f);
  }
  return ports;
}

int run_raw_client(const raw_args& a, int client, const client_pipes& pipes) {
  const std::string src = a.src_dir + "/c" + std::to_string(client) + ".bin";
  const std::string out = a.what == kind::null ? "/dev/null"
                          : a.out_dir + "/raw" + std::to_string(client) + (a.what == kind::up ? ".up" : ".down");
  const int port = a.port0 + client;
  const pid_t receiver = spawn({a.copy_bin, "recv", std::to_string(port), "65536", out}, "/dev/null");
  bool listening = false;
  for (int tries = 0; tries < 1000 && !listening; ++tries) {
    listening = listening_ports().count(port) != 0;
    if (!listening) ::usleep(5000);
  }
  if (!listening) fail(client, "the copy receiver did not listen");
  tell(pipes, {client, true, listening, 0});
  await(pipes.go);
  bool ok = listening;
  if (ok) {
    const pid_t sender = spawn({a.copy_bin, "send", std::to_string(port), "65536", src});
    ok = (sender > 0 && exited_well(sender)) || fail(client, "copy sender failed");
  }
  ok = (exited_well(receiver) && ok) || fail(client, "copy receiver failed");
  tell(pipes, {client, false, ok, now_ns()});
  return ok ? 0 : 1;
}

int run_command_client(const std::vector<std::string>& command, int client, const client_pipes& pipes) {
  std::vector<std::string> args;
  for (const std::string& a : command) args.push_back(numbered(a, client));
  tell(pipes, {client, true, true, 0});
  await(pipes.go);
  const pid_t pid = spawn(args);
  const bool ok = (pid > 0 && exited_well(pid)) || fail(client, (args[0] + " failed").c_str());
  tell(pipes, {client, false, ok, now_ns()});
  return ok ? 0 : 1;
}

// ---- the parent ----

bool number(const char* text, long lo, long hi, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(text, &end, 10);
  return errno == 0 && end != text && *end == '\0' && out >= lo && out <= hi;
}

// Reads whole records into r for up to limit_ms; false on a timeout or a closed pipe.
bool next_record(int fd, record& r, int limit_ms) {
  pollfd p{fd, POLLIN, 0};
  const int n = ::poll(&p, 1, limit_ms);
  if (n <= 0) return false;
  return base::read_some(fd, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
}

bool await_line() {
  std::string line;
  return static_cast<bool>(std::getline(std::cin, line));
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_clients fsrv|fsrv-ext null|file|up PORT USER PASSWORD N SRCDIR OUTDIR\n"
               "       bench_clients raw null|file|up COPY_BIN PORT0 N SRCDIR OUTDIR\n"
               "       bench_clients cmd N ARGV...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  long clients = 0, port = 0;
  fsrv_args fsrv;
  raw_args raw;
  std::vector<std::string> command;
  kind what = kind::null;
  if ((mode == "fsrv" || mode == "fsrv-ext") && argc == 9 && kind_of(argv[2], what) &&
      number(argv[3], 1, 65535, port) && number(argv[6], 1, 4096, clients)) {
    fsrv = {static_cast<std::uint16_t>(port), argv[4], argv[5], argv[7], argv[8], mode == "fsrv-ext", what};
  } else if (mode == "raw" && argc == 8 && kind_of(argv[2], what) && number(argv[4], 1, 65535, port) &&
             number(argv[5], 1, 4096, clients) && port + clients <= 65536) {
    raw = {argv[3], argv[6], argv[7], static_cast<int>(port), what};
  } else if (mode == "cmd" && argc > 3 && number(argv[2], 1, 4096, clients)) {
    command.assign(argv + 3, argv + argc);
  } else {
    return usage();
  }
  std::signal(SIGPIPE, SIG_IGN);
  int results[2], go[2], quit[2];
  if (::pipe2(results, O_CLOEXEC) != 0 || ::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(quit, O_CLOEXEC) != 0) {
    std::perror("bench_clients: pipe");
    return 1;
  }
  std::vector<pid_t> children;
  for (int i = 0; i < clients; ++i) {
    const pid_t pid = ::fork();
    if (pid < 0) {
      std::perror("bench_clients: fork");
      return 1;
    }
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(results[0]);
      ::close(go[1]);
      ::close(quit[1]);
      const client_pipes pipes{results[1], go[0], quit[0]};
      if (mode == "fsrv" || mode == "fsrv-ext") ::_exit(run_fsrv_client(fsrv, i, pipes));
      if (mode == "raw") ::_exit(run_raw_client(raw, i, pipes));
      ::_exit(run_command_client(command, i, pipes));
    }
    children.push_back(pid);
  }
  ::close(results[1]);
  ::close(go[0]);
  ::close(quit[0]);
  bool ok = true;
  record r;
  for (long i = 0; i < clients; ++i) {
    if (!next_record(results[0], r, ready_limit_ms) || !r.ready) {
      std::fprintf(stderr, "bench_clients: the clients did not get ready\n");
      return 1;
    }
    ok = ok && r.ok;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  if (!await_line()) return 1;
  const long long start = now_ns();
  ::close(go[1]);
  std::vector<long long> ends(static_cast<std::size_t>(clients), -1);
  std::vector<long long> logins(static_cast<std::size_t>(clients), 0);
  long long last = start;
  for (long i = 0; i < clients; ++i) {
    if (!next_record(results[0], r, run_limit_ms) || r.ready || r.client < 0 || r.client >= clients) {
      std::fprintf(stderr, "bench_clients: a client did not end\n");
      return 1;
    }
    ok = ok && r.ok;
    ends[static_cast<std::size_t>(r.client)] = r.end_ns;
    logins[static_cast<std::size_t>(r.client)] = r.login_ns;
    if (r.end_ns > last) last = r.end_ns;
  }
  const auto seconds = [start](long long ns) { return static_cast<double>(ns - start) / 1e9; };
  for (std::size_t i = 0; i < ends.size(); ++i) {
    if (logins[i] != 0)
      std::printf("client %zu %.6f %.6f\n", i, seconds(ends[i]), seconds(logins[i]));
    else
      std::printf("client %zu %.6f\n", i, seconds(ends[i]));
  }
  std::printf("wall %.6f\ndone\n", static_cast<double>(last - start) / 1e9);
  std::fflush(stdout);
  await_line();
  ::close(quit[1]);
  for (const pid_t pid : children) ok = exited_well(pid) && ok;
  return ok ? 0 : 1;
}
