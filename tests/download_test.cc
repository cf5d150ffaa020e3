/*
 * Checks what a client receives, and what the server writes to its trace, when files are asked for
 * with an 'r' request. A test starts a server on its own served directory, puts files there, logs
 * in and compares whole replies with expected byte strings. Helpers build the expected trace from
 * the name: name_trace gives the part for the name, and refused adds the lines of a refusal.
 * Several requests usually share one connection, so a byte too many or too few in one reply also
 * upsets the next. The trace only grows, so its length is noted before a request to pick out what
 * that request added.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/file_service.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The 'r' handler's trace of a name: a blank line and "position - byte" for each byte.
std::string name_trace(std::string_view name) {
  // The position is that of the byte in the request, where 'r' is 0 and the space is 1, so the
  // name starts at 2. The name "a" gives a blank line and "2 - a".
  std::string t;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // The newline is appended on its own: prepending it to a temporary ("\n" + string)
    // trips g++ 12's bogus -Wrestrict at -O2 and above (GCC bug 105329).
    t += '\n';
    t += std::to_string(i + 2) + " - " + name[i] + "\n";
  }
  return t;
}

// Closes the trace of a read that fails once the name is accepted. Malformed requests, names that
// are too long and clients not logged in do not get it.
const std::string read_file_error = ".....read_file returned error.....\n";

std::string refused(std::string_view name, std::string_view reason) {
  // The name appears as the client sent it, unresolved, so "./config" is refused as "./config" and
  // not as "config".
  return name_trace(name) + "\nRefused - " + std::string(name) + " " + std::string(reason) +
         "\n" + read_file_error;
}

// The bytes that answer a download of a file of size bytes.
std::string download(int fd, std::string_view name, std::size_t size) {
  // The size must be known beforehand, since the reply carries no length: the count is the success
  // reply, the content and the end marker. A failed send returns a text that matches no expected
  // stream, so the caller's comparison fails.
  if (!send_bytes(fd, file_request('r', name))) return "send failed";
  return recv_exact(fd, suc_reply.size() + size + marker_bytes.size(), 10000ms);
}

// The files go over one connection one after another, so each reply must end exactly where the
// next begins.
TEST(Download, ContentIsByteExact) {
  running_server server(file_service_passwd);
  const std::vector<named_content> table = awkward_contents();
  for (const named_content& c : table) write_text(server.served(c.name), c.bytes);
  base::unique_fd conn = logged_in(server);
  for (const named_content& c : table) {
    SCOPED_TRACE(c.name);
    const std::string got = download(conn.get(), c.name, c.bytes.size());
    // Compared inside EXPECT_TRUE so that a failure prints two lengths and not the binary content.
    // The 12 is six bytes of success reply and six of end marker.
    EXPECT_TRUE(got == stream_of(c.bytes)) << got.size() << " bytes, expected "
                                           << c.bytes.size() + 12;
  }
  // Catches stray bytes after the last reply, which no later download would reveal.
  EXPECT_TRUE(nothing_arrives(conn.get()));
}

TEST(Download, NamesResolveBeneathTheServedDirectory) {
  running_server server(file_service_passwd);
  fs::create_directories(server.served("sub/deeper"));
  write_text(server.served("sub/deeper/file.txt"), "deep");
  write_text(server.served("top.txt"), "top");
  // A link's target is taken from the directory that holds the link: "../top.txt" in sub leads to
  // top.txt in the served directory, so its ".." stays inside the tree.
  fs::create_symlink("sub/deeper/file.txt", server.served("alias"));
  fs::create_symlink("../top.txt", server.served("sub/up"));
  fs::create_directory_symlink("sub", server.served("dlink"));
  const std::pair<std::string, std::string> cases[] = {
      {"top.txt", "top"},
      {"sub/deeper/file.txt", "deep"},
      {"./top.txt", "top"},
      {"sub/../top.txt", "top"},
      {"sub//deeper/./file.txt", "deep"},
      {"alias", "deep"},
      {"sub/up", "top"},
      {"dlink/deeper/file.txt", "deep"},
  };
  base::unique_fd conn = logged_in(server);
  for (const auto& [name, content] : cases) {
    SCOPED_TRACE(name);
    // Must be read before the request goes out, or part of its trace would be missed.
    const std::size_t before = server.trace().size();
    EXPECT_EQ(download(conn.get(), name, content.size()), stream_of(content));
    EXPECT_EQ(handler_trace(server, before), name_trace(name));
  }
}

TEST(Download, RefusalsGetErrAndTheirTrace) {
  running_server server(file_service_passwd);
  // The tree comes first, because the link sub/tmp below is put into its directory sub.
  make_awkward_tree(server);
  write_text(server.served("mark"), "before"s + std::string(marker_bytes) + "after");
  write_text(server.served(".a.part-0123456789ab"), "half an upload");
  fs::create_symlink("../.a.part-0123456789ab", server.served("sub/tmp"));
  const std::string temporary = "is the temporary file of an upload";
  // The s suffix keeps the NULs inside the requests; a plain literal would end at the first one.
  // The name runs to the first NUL, so "r a<EOC>\0" is traced as the name "a<EOC>", and then no
  // marker follows it.
  const std::vector<refusal_case> cases = {
      {"no space", "ra\0<EOC>\0"s, ""},
      {"no <EOC> after the NUL", "r a\0<EOX>\0<EOC>\0"s, name_trace("a")},
      {"<EOC> not right after the NUL", "r a\0\0<EOC>\0"s, name_trace("a")},
      {"no NUL before <EOC>", "r a<EOC>\0"s, name_trace("a<EOC>")},
      {"missing file", file_request('r', "missing"),
       name_trace("missing") + "\nError while opening file - missing in read_file\n" +
           read_file_error},
      {"directory", file_request('r', "sub"), refused("sub", not_regular)},
      {"FIFO", file_request('r', "pipe"), refused("pipe", not_regular)},
      {"absolute name", file_request('r', "/etc/hostname"), refused("/etc/hostname", outside_tree)},
      {"escaping ..", file_request('r', "../outside.txt"), refused("../outside.txt", outside_tree)},
      {"escaping symlink", file_request('r', "out"), refused("out", outside_tree)},
      {"absolute symlink", file_request('r', "abs"), refused("abs", outside_tree)},
      {"password file", file_request('r', "passwd"), refused("passwd", protected_file)},
      {"configuration", file_request('r', "config"), refused("config", protected_file)},
      {"configuration by ./", file_request('r', "./config"), refused("./config", protected_file)},
      {"password file by a subdirectory", file_request('r', "sub/../passwd"),
       refused("sub/../passwd", protected_file)},
      {"password file by a hard link", file_request('r', "sub/pw"),
       refused("sub/pw", protected_file)},
      {"an upload's temporary file", file_request('r', ".a.part-0123456789ab"),
       refused(".a.part-0123456789ab", temporary)},
      {"a link to an upload's temporary file", file_request('r', "sub/tmp"),
       refused("sub/tmp", temporary)},
      {"marker inside the file", file_request('r', "mark"),
       refused("mark", "holds the end marker and cannot cross the connection intact")},
      {"name over 29 characters", file_request('r', name29 + "n"),
       name_trace(name29 + "n") + "\nFile name longer than 29 characters....\n"},
  };
  base::unique_fd conn = logged_in(server);
  expect_refusals(server, conn.get(), cases);
  // Nothing else came, and the connection is still in step.
  EXPECT_EQ(download(conn.get(), "a", 1), stream_of("a"));
  // The name of 29 characters is served while the same name with one more is refused, which fixes
  // the limit exactly. The content happens to be 29 bytes long too.
  EXPECT_EQ(download(conn.get(), name29, 29), stream_of("the name cut to 29 characters"));
}

// A file of size zero bytes (sparse) with the end marker written at one offset.
void write_marked(const std::string& path, std::uint64_t size, std::uint64_t at) {
  // Resizing extends the file with zeros without writing them, so even 96 MiB costs little. The
  // marker must fit, at + 6 <= size, or the write would make the file longer than the row says. A
  // failed assertion returns from this helper only, and the calling test goes on.
  write_text(path, "");
  fs::resize_file(path, size);
  const base::unique_fd fd(::open(path.c_str(), O_WRONLY));
  ASSERT_EQ(::pwrite(fd.get(), marker_bytes.data(), marker_bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(marker_bytes.size()));
}

TEST(Download, AFileThatHoldsTheMarkerNeverArrivesAsWhole) {
  // The start of a file is checked before "<SUC>" (a marker there is a plain refusal); the
  // rest in blocks as it is sent (the connection ends before the marker goes out).
  constexpr std::uint64_t mib = 1 << 20;
  constexpr std::uint64_t window = 4 * mib;
  constexpr std::uint64_t block = 256 * 1024;
  struct row {
    const char* name;
    std::uint64_t size;
    std::uint64_t at;
    bool before_suc;
  };
  // A plain refusal needs the whole marker within the first 4 MiB, 4194304 bytes. At window - 6
  // its last byte is 4194303, still inside; at window - 5 it is 4194304, one past, so the transfer
  // has already begun when the marker is found. The later block row puts three of its bytes on
  // each side of a block boundary.
  const row rows[] = {
      {"first_bytes", 64, 0, true},
      {"small_last_six", 100, 94, true},
      {"window_last_whole", 8 * mib, window - 6, true},
      {"window_sized_last_six", window, window - 6, true},
      {"across_window_end", 8 * mib, window - 5, false},
      {"across_window_end_by_one", 8 * mib, window - 1, false},
      {"right_after_window", 8 * mib, window, false},
      {"across_a_later_block", 8 * mib, window + block - 3, false},
      {"window_plus_one_last_six", window + 1, window - 5, false},
      {"deep_in_sparse", 96 * mib, 80 * mib + 12345, false},
      {"large_last_six", 40 * mib, 40 * mib - 6, false},
  };
  running_server server(file_service_passwd);
  write_text(server.served("a"), "a");
  for (const row& r : rows) write_marked(server.served(r.name), r.size, r.at);
  base::unique_fd conn = logged_in(server);
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A plain refusal leaves the connection usable, so the same one serves the next row.
    if (r.before_suc) {
      expect_refusals(server, conn.get(),
                      {{r.name, file_request('r', r.name),
                        refused(r.name, "holds the end marker and cannot cross the connection intact")}});
      continue;
    }
    const std::size_t before = server.trace().size();
    ASSERT_TRUE(send_bytes(conn.get(), file_request('r', r.name)));
    const std::string got = recv_until_close(conn.get(), 30000ms);
    ASSERT_TRUE(got.starts_with(suc_reply) && got.ends_with(err_reply)) << got.size();
    // Drops the six bytes of the success reply in front and the six of the error reply behind,
    // leaving the file bytes that were sent.
    const std::string content = got.substr(6, got.size() - 12);
    // The marker starts at offset r.at, so even one byte more would be its first. What precedes it
    // is all zeros, which the next check relies on.
    EXPECT_LE(content.size(), r.at) << "bytes of the marker went out";
    EXPECT_EQ(content.find_first_not_of('\0'), std::string::npos);
    // The session ends after the line that follows it.
    EXPECT_EQ(handler_trace(server, before, read_file_error),
              name_trace(r.name) + "\nStopped - " + r.name +
                  " holds the end marker past its first 4 MiB: the connection ends before it\n");
    // The server ended the last connection, so the next row needs a new login.
    conn = logged_in(server);
  }
  // The server goes on, and sends what holds no marker whole.
  EXPECT_EQ(download(conn.get(), "a", 1), stream_of("a"));
}

TEST(Download, NotLoggedInIsRefused) {
  running_server server(file_service_passwd);
  write_text(server.served("a"), "a");
  // The same refusal is expected twice: before any login step, and after the user name without a
  // password.
  const std::vector<refusal_case> refused_read = {
      {"not logged in", file_request('r', "a"), "First you need to get authenticated....\n"}};
  base::unique_fd conn = server.connect();
  expect_refusals(server, conn.get(), refused_read);
  // A user name alone is not a login.
  ASSERT_TRUE(send_bytes(conn.get(), user_request("alice")));
  // Takes the reply to the user name off the connection, so that the next bytes read belong to the
  // refusal.
  ASSERT_EQ(recv_exact(conn.get(), 6), suc_reply);
  expect_refusals(server, conn.get(), refused_read);
}

// The rename puts a different file under the name passwd, and pw2 is a second name for that new
// file. Protection tied to the identity of the first password file would miss both. The text is
// unchanged, so the login still works.
TEST(Download, AReplacedPasswordFileIsStillProtected) {
  running_server server(file_service_passwd);
  write_text(server.served("passwd.new"), file_service_passwd);
  fs::rename(server.served("passwd.new"), server.served("passwd"));
  fs::create_hard_link(server.served("passwd"), server.served("pw2"));
  base::unique_fd conn = logged_in(server);
  expect_refusals(
      server, conn.get(),
      {{"replaced", file_request('r', "passwd"), refused("passwd", protected_file)},
       {"its new hard link", file_request('r', "pw2"), refused("pw2", protected_file)}});
}

TEST(Download, AClientThatLeavesMidStreamDoesNotEndTheServer) {
  running_server server(file_service_passwd);
  write_text(server.served("a"), "a");
  // Far more than the socket buffers hold, so that the server is still sending.
  write_text(server.served("big"), "");
  fs::resize_file(server.served("big"), 64u << 20);
  {
    base::unique_fd conn = logged_in(server);
    ASSERT_TRUE(send_bytes(conn.get(), file_request('r', "big")));
    // Having the reply and the first 4096 bytes shows that the transfer is under way before the
    // connection is reset.
    ASSERT_EQ(recv_exact(conn.get(), 6 + 4096), std::string(suc_reply) + std::string(4096, '\0'));
    close_with_reset(conn);
  }
  base::unique_fd next = logged_in(server);
  EXPECT_EQ(download(next.get(), "a", 1), stream_of("a"));
  // The trace shows that the send really failed midway; without this check the test could pass
  // though the whole file had gone out.
  EXPECT_NE(server.trace().find("\nSend failed - sendfile: "), std::string::npos) << server.trace();
  EXPECT_TRUE(server.process().running());
}

}  // namespace

}  // namespace fsrv::test
