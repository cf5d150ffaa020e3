#pragma once

// Shared by the tests of the file service over raw connections: a logged-in connection,
// a download, the trace of one request, upload temporary files, and a table of awkward
// file contents.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace fsrv::test {

// One special user and one plain user.
inline constexpr std::string_view file_service_passwd = "alice secret s\nbob pw u\n";

// Sends go out at once (no Nagle delay), so that a test's cuts reach the server as cut.
inline base::unique_fd logged_in(const running_server& server, std::string_view user = "alice",
                           std::string_view password = "secret") {
  base::unique_fd fd = server.connect();
  const int on = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  EXPECT_TRUE(log_in(fd.get(), user, password));
  return fd;
}

// What the server traced (into the file trace_path) for the first request received after
// offset from: everything after that request's "Message recieved" line up to until (by
// default the next request loop). Waits up to five seconds for it.
inline std::string handler_trace(const std::string& trace_path, std::size_t from,
                                 std::string_view until = "server - before recv ") {
  for (int attempt = 0; attempt < 500; ++attempt) {
    const std::string t = read_text(trace_path);
    const std::size_t message = t.find("Message recieved: ", from);
    const std::size_t line_end = message == std::string::npos ? message : t.find('\n', message);
    const std::size_t end = line_end == std::string::npos ? line_end : t.find(until, line_end);
    if (end != std::string::npos) return t.substr(line_end + 1, end - line_end - 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "(no complete trace after offset " + std::to_string(from) + ")";
}

inline std::string handler_trace(const running_server& server, std::size_t from,
                                 std::string_view until = "server - before recv ") {
  return handler_trace(server.trace_path(), from, until);
}

inline std::string stream_of(std::string_view content) {
  return std::string(suc_reply) + std::string(content) + std::string(marker_bytes);
}

// Asks for name over fd: what comes back up to the end marker (all of stream_of(content)
// for a file served whole), or less when the peer closes or timeout passes.
inline std::string download(int fd, std::string_view name,
                            milliseconds timeout = milliseconds(20000)) {
  if (!send_bytes(fd, file_request('r', name))) return {};
  return recv_until(fd, marker_bytes, timeout);
}

// The names of upload temporary files beneath dir, relative to it.
inline std::vector<std::string> temporary_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::filesystem::directory_entry& e : std::filesystem::recursive_directory_iterator(dir))
    if (e.path().filename().string().find(".part-") != std::string::npos)
      found.push_back(e.path().lexically_relative(dir).string());
  return found;
}

// The reasons the server gives for a refused name.
inline const std::string not_regular = "is not a regular file";
inline const std::string outside_tree = "leads outside the served directory";
inline const std::string protected_file = "is the configuration or the password file";

inline const std::string name29(29, 'n');

// Beside the served tree "outside.txt"; in it a file "a", a file with a 29-character name
// and one with that name and one more character, a directory "sub", a link "out" up and
// out of the tree, a link "abs" to the absolute name of outside.txt, a hard link "sub/pw"
// to the password file, and a FIFO "pipe".
inline void make_awkward_tree(const running_server& server) {
  namespace fs = std::filesystem;
  const std::string outside = server.dir() / "outside.txt";
  write_text(outside, "outside");
  write_text(server.served("a"), "a");
  write_text(server.served(name29), "the name cut to 29 characters");
  write_text(server.served(name29 + "n"), "thirty");
  fs::create_directory(server.served("sub"));
  fs::create_symlink("../outside.txt", server.served("out"));
  fs::create_symlink(outside, server.served("abs"));
  fs::create_hard_link(server.served("passwd"), server.served("sub/pw"));
  ASSERT_EQ(::mkfifo(server.served("pipe").c_str(), 0644), 0);
}

struct refusal_case {
  std::string label;
  std::string request;
  std::string trace;  // what the handler traces
};

// Sends each request on fd and expects "<ERR>" and the handler's trace, exactly.
inline void expect_refusals(const std::string& trace_path, int fd,
                            const std::vector<refusal_case>& cases) {
  for (const refusal_case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::size_t before = read_text(trace_path).size();
    ASSERT_TRUE(send_bytes(fd, c.request));
    // Anything else puts the test out of step with the server: stop here.
    ASSERT_EQ(recv_exact(fd, 6), err_reply);
    EXPECT_EQ(handler_trace(trace_path, before), c.trace);
  }
}

inline void expect_refusals(const running_server& server, int fd,
                            const std::vector<refusal_case>& cases) {
  expect_refusals(server.trace_path(), fd, cases);
}

struct named_content {
  std::string name;
  std::string bytes;
};

// Sizes around the old 50-byte piece, '<' at every offset of a 50-byte window across a
// piece boundary, proper prefixes of the end marker at the end, and a few MB of random
// bytes (free of the marker, as a fixed seed makes sure).
inline std::vector<named_content> awkward_contents() {
  const std::string marker(marker_bytes);
  std::vector<named_content> table = {
      {"empty", ""},
      {"one", "x"},
      {"f49", std::string(49, 'a')},
      {"f50", std::string(50, 'b')},
      {"f51", std::string(51, 'c')},
      {"f100", std::string(100, 'd')},
      {"nuls", std::string(70, '\0')},
      {"lt_rich", "<<E<EO<EOF<EOF><EOC>\0<SUC>\0<" + std::string(30, '<') + "<EOF>"},
  };
  table.back().bytes.insert(20, 1, '\0');
  for (std::size_t t = 1; t < marker.size(); ++t)
    table.push_back({"prefix" + std::to_string(t), std::string(47, 'p') + marker.substr(0, t)});
  for (std::size_t at = 25; at < 75; ++at) {
    std::string bytes(100, 'w');
    bytes[at] = '<';
    table.push_back({"lt" + std::to_string(at), bytes});
  }
  std::mt19937 rng(20250101);
  std::string random(3 * 1024 * 1024 + 7, '\0');
  for (char& c : random) c = static_cast<char>(rng());
  table.push_back({"random", random});
  for (const named_content& c : table)
    if (c.bytes.find(marker) != std::string::npos) ADD_FAILURE() << c.name << " holds the marker";
  return table;
}

}  // namespace fsrv::test
