#pragma once

// What the fuzz targets of whole sessions share: a small served directory with a
// password file, brought back to its seed files before every input, the server's lasting
// state, and one connection served from its start to its end by the real
// serve_connection over a stream socket pair that, as TCP, keeps no boundaries between
// the client's sends. After every connection no descriptor may be left open, no
// temporary upload file left behind, and the protected files untouched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "protocol/connection.h"
#include "protocol/extended.h"
#include "protocol/requests.h"
#include "server/session.h"

namespace served_session {

namespace fs = std::filesystem;
namespace base = fsrv::base;
namespace protocol = fsrv::protocol;
namespace server = fsrv::server;

struct seed_file {
  const char* name;
  std::string content;
  bool is_protected = false;  // the configuration and the password file: never changed
};

inline const std::vector<seed_file>& seed_files() {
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

inline void fail(const char* what) {
  std::fprintf(stderr, "served session: %s\n", what);
  std::abort();
}

inline void write_text(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) fail("cannot write a seed file");
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Brings the served directory back to its seed files, so that every input starts alike.
inline void reset_served_directory(const fs::path& root) {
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
inline bool is_temporary_name(const std::string& name) {
  static const std::regex pattern(R"(\..+\.part-[0-9a-f]{12})");
  return std::regex_match(name, pattern);
}

inline bool holds_temporary_file(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
    if (is_temporary_name(it->path().filename().string())) return true;
  return false;
}

inline int open_descriptors() {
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

  explicit fixture(server::server_config config) {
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

// The special user's 'u' that offers the extended protocol and its 'p', as the first
// sends of a client.
struct offered_login {
  std::array<char, protocol::message_size> user{};
  std::array<char, protocol::message_size> password{};
  offered_login() {
    protocol::build_offering_user_request(user, "alice");
    protocol::build_password_request(password, "secret");
  }
  std::vector<std::string_view> messages() const {
    return {{user.data(), user.size()}, {password.data(), password.size()}};
  }
};

// Every message fits the socket pair's buffer, so all are sent before the server starts.
inline constexpr std::size_t max_messages = 200;

// What the server sent that is kept for the target to look at; the rest is read and
// dropped.
inline constexpr std::size_t kept_reply_bytes = 64;

// Serves one connection on which the client sent messages (each one send) and then
// closed its sending side: the first bytes the server sent back. The first `ahead`
// messages are already in the connection's read-ahead when the session starts, the rest
// in the socket: the session's receives then end where the read-ahead does, as they would
// where a send of the client came alone. Checks what must hold after every connection;
// the served directory stays as the connection left it until the next.
// session: the front end that serves the connection (the file service's by default).
using session_body = std::function<void(protocol::connection&, const server::server_context&)>;

inline std::string serve(const fixture& f, const std::vector<std::string_view>& messages,
                         std::size_t ahead = 0, const session_body& session = {}) {
  reset_served_directory(f.root);
  const int descriptors_before = open_descriptors();
  std::string replies;
  {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) fail("socketpair");
    protocol::connection server_end{base::unique_fd(pair[0])};
    const base::unique_fd client_end(pair[1]);
    const std::size_t first_sent = std::min(ahead, messages.size());
    std::string read_ahead;
    for (std::size_t i = 0; i < first_sent; ++i) read_ahead.append(messages[i]);
    server_end.unread(read_ahead.data(), read_ahead.size());
    for (std::size_t i = first_sent; i < messages.size(); ++i)
      if (::send(client_end.get(), messages[i].data(), messages[i].size(),
                 MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(messages[i].size()))
        fail("send");
    ::shutdown(client_end.get(), SHUT_WR);
    // Reads everything the server sends until it closes its end, keeping the first bytes.
    std::thread reader([&replies, fd = client_end.get()] {
      char buf[65536];
      for (ssize_t n = ::recv(fd, buf, sizeof buf, 0); n > 0; n = ::recv(fd, buf, sizeof buf, 0))
        if (replies.size() < kept_reply_bytes)
          replies.append(buf, std::min(static_cast<std::size_t>(n), kept_reply_bytes - replies.size()));
    });
    f.enter();
    if (session)
      session(server_end, *f.server);
    else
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
  return replies;
}

}  // namespace served_session
