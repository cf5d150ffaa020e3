// The server's request handling end to end: each record of the input is one send of the
// client (a request, part of one, several, or a piece of an upload stream), over a stream
// socket pair that, as TCP, keeps no boundaries between them, and the real
// serve_connection serves them against a small served directory with a password file. After every connection no descriptor may be
// left open, no temporary upload file left behind, and the protected files untouched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fuzz/records.h"
#include "fuzz/trace_sink.h"
#include "base/unique_fd.h"
#include "protocol/connection.h"
#include "server/session.h"

namespace fs = std::filesystem;

namespace base = fsrv::base;
namespace protocol = fsrv::protocol;
namespace server = fsrv::server;

namespace {

// Every message fits the socket pair's buffer, so all are sent before the server starts.
constexpr std::size_t max_messages = 200;

struct seed_file {
  const char* name;
  std::string content;
  bool is_protected = false;  // the configuration and the password file: never changed
};

const std::vector<seed_file>& seed_files() {
  static const std::vector<seed_file> files = {
      {"config", "PORT_NO=15001\nPASSWORD_FILE=passwd\n", true},
      {"passwd", "alice secret s\nbob hunter2 r\n", true},
      {"a.txt", "hello, world\n"},
      {"empty", ""},
      {"fifty", std::string(50, 'f')},
      {"marked", std::string("before<EOF>\0after<", 18)},
      {"big", std::string(3000, 'b')},
      {"sub/b.txt", "in a subdirectory\n"},
  };
  return files;
}

void fail(const char* what) {
  std::fprintf(stderr, "serve_connection: %s\n", what);
  std::abort();
}

void write_text(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fail("cannot write a seed file");
}

// Brings the served directory back to its seed files, so that every input starts alike.
void reset_served_directory(const fs::path& root) {
  std::error_code ec;
  std::vector<fs::path> extra;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(root);
    bool known = relative == "sub";
    for (const seed_file& f : seed_files()) known = known || relative == f.name;
    if (!known) extra.push_back(it->path());
  }
  for (const fs::path& p : extra) fs::remove_all(p, ec);
  fs::create_directory(root / "sub", ec);
  for (const seed_file& f : seed_files())
    if (!f.is_protected) write_text(root / f.name, f.content);
}

// An upload's temporary file: ".NAME.part-" and twelve hex digits, beside its target.
bool is_temporary_name(const std::string& name) {
  static const std::regex pattern(R"(\..+\.part-[0-9a-f]{12})");
  return std::regex_match(name, pattern);
}

bool holds_temporary_file(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (is_temporary_name(it->path().filename().string())) return true;
  return false;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int open_descriptors() {
  int count = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (::readdir(d)) ++count;
    ::closedir(d);
  }
  return count;
}

// The served directory and the server's lasting state, made once per process.
struct fixture {
  fs::path root;
  base::unique_fd home;  // the directory the fuzzer itself works in
  std::optional<server::server_context> server;

  fixture() {
    // In memory where there is a tmpfs: every input rewrites the served files.
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0
                              ? fs::path("/dev/shm")
                              : fs::temp_directory_path();
    std::string pattern = (base / "fsrv-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) fail("mkdtemp");
    root = pattern;
    fs::create_directory(root / "sub", ec);
    for (const seed_file& file : seed_files()) write_text(root / file.name, file.content);
    home.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!home || ::chdir(root.c_str()) != 0) fail("chdir");
    server::server_config config{"15001", "passwd"};
    config.failed_login_delay = 0;  // a guess a second would starve the fuzzer
    std::optional<server::served_tree> tree = server::open_served_tree(config);
    if (!tree) fail("open_served_tree");
    server.emplace(server::server_context{std::move(config), std::move(*tree)});
    leave();
  }

  // The server serves its working directory, as it does when started there; between
  // inputs the fuzzer works in its own, where its corpus paths point.
  void enter() const {
    if (::fchdir(server->tree.root.get()) != 0) fail("fchdir");
  }
  void leave() const {
    if (::fchdir(home.get()) != 0) fail("fchdir");
  }
  ~fixture() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fixture(const fixture&) = delete;
  fixture& operator=(const fixture&) = delete;
};

// Reads and drops everything the server sends until it closes its end.
void drain(int fd) {
  char buf[65536];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silence_trace();
  static fixture f;
  reset_served_directory(f.root);
  const int descriptors_before = open_descriptors();
  {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    protocol::connection server_end{base::unique_fd(pair[0])};
    const base::unique_fd client_end(pair[1]);
    for (std::string_view message : split_records(data, size, max_messages))
      if (::send(client_end.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL) !=
          static_cast<ssize_t>(message.size()))
        fail("send");
    ::shutdown(client_end.get(), SHUT_WR);
    std::thread reader(drain, client_end.get());
    f.enter();
    server::serve_connection(server_end, *f.server);
    server_end.close();  // the reader drains until the session's end closes
    f.leave();
    reader.join();
  }
  if (open_descriptors() != descriptors_before) fail("a descriptor was left open");
  if (holds_temporary_file(f.root)) fail("a temporary upload file was left behind");
  for (const seed_file& file : seed_files())
    if (file.is_protected && read_text(f.root / file.name) != file.content)
      fail("a protected file was changed");
  return 0;
}
