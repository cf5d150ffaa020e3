#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/connection.h"
#include "protocol/requests.h"
#include "server/upload.h"
#include "support/captured_trace.h"
#include "support/file_service.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

const std::string entering = "..entering case w..\n";
const std::string writing = entering + ".....write_file.....";

std::string refused(std::string_view name, std::string_view reason) {
  return writing + "\nRefused - " + std::string(name) + " " + std::string(reason) + "\n";
}

std::string open_error(std::string_view name) {
  return writing + "\nError opening the file - " + std::string(name) + "\n";
}

// Every entry beneath dir with its kind, permission bits and content or link target,
// by its path from root; logs left out. Links are never followed.
void take_snapshot(std::map<std::string, std::string>& entries, const fs::path& root,
                   const fs::path& dir) {
  for (const fs::directory_entry& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".log") continue;
    const fs::file_status st = e.symlink_status();
    std::string what = std::to_string(static_cast<int>(st.type())) + " " +
                       std::to_string(static_cast<unsigned>(st.permissions())) + " ";
    if (st.type() == fs::file_type::regular) what += read_text(e.path().string());
    if (st.type() == fs::file_type::symlink) what += fs::read_symlink(e.path()).string();
    if (st.type() == fs::file_type::directory) take_snapshot(entries, root, e.path());
    entries[e.path().lexically_relative(root).string()] = what;
  }
}

std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> entries;
  take_snapshot(entries, root, root);
  return entries;
}

// Sends bytes in cuts cycling through awkward sizes, so that the receives fall anywhere.
void send_in_cuts(int fd, std::string_view bytes) {
  static constexpr std::size_t cuts[] = {1, 2, 5, 49, 50, 51, 1000, 70000, 3};
  for (std::size_t i = 0; !bytes.empty(); ++i) {
    const std::size_t n = std::min(cuts[i % std::size(cuts)], bytes.size());
    ASSERT_TRUE(send_bytes(fd, bytes.substr(0, n)));
    bytes.remove_prefix(n);
  }
}

void start_upload(int fd, std::string_view name) {
  ASSERT_TRUE(send_bytes(fd, file_request('w', name)));
  ASSERT_EQ(recv_exact(fd, 6), suc_reply);
}

// Sends the end marker cut after split bytes, a pause between the parts, and then
// follow in the same send as its last part.
void send_marker(int fd, std::size_t split, std::string_view follow, milliseconds pause) {
  const std::string marker(marker_bytes);
  std::this_thread::sleep_for(pause);
  ASSERT_TRUE(send_bytes(fd, marker.substr(0, split)));
  std::this_thread::sleep_for(pause);
  ASSERT_TRUE(send_bytes(fd, marker.substr(split) + std::string(follow)));
}

TEST(Upload, ContentIsByteExactWhateverTheChunkingAndTheNextRequestFollows) {
  running_server server(file_service_passwd);
  base::unique_fd conn = logged_in(server);
  const std::vector<named_content> table = awkward_contents();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const named_content& c = table[i];
    SCOPED_TRACE(c.name);
    start_upload(conn.get(), c.name);
    send_in_cuts(conn.get(), c.bytes);
    // The download of the file just written rides in the same send as the marker.
    send_marker(conn.get(), i % 7, file_request('r', c.name), 1ms);
    const std::string got = recv_exact(conn.get(), c.bytes.size() + 12, 10000ms);
    EXPECT_TRUE(got == stream_of(c.bytes)) << got.size() << " bytes back";
    EXPECT_TRUE(read_text(server.served(c.name)) == c.bytes);
  }
  // After an upload the server sends nothing.
  start_upload(conn.get(), "last");
  send_marker(conn.get(), 6, "", 0ms);
  EXPECT_TRUE(nothing_arrives(conn.get()));
  EXPECT_TRUE(fs::exists(server.served("last")));
}

TEST(Upload, MarkerSplitAtEveryOffset) {
  running_server server(file_service_passwd);
  base::unique_fd conn = logged_in(server);
  const std::string content = "<<da\0ta<"s;
  for (std::size_t split = 0; split <= marker_bytes.size(); ++split) {
    SCOPED_TRACE(split);
    const std::string name = "split" + std::to_string(split);
    const std::size_t before = server.trace().size();
    start_upload(conn.get(), name);
    ASSERT_TRUE(send_bytes(conn.get(), content));
    send_marker(conn.get(), split, file_request('r', name), 50ms);
    EXPECT_EQ(recv_exact(conn.get(), content.size() + 12), stream_of(content));
    const bool split_marker = split > 0 && split < marker_bytes.size();
    EXPECT_EQ(handler_trace(server, before),
              writing + (split_marker ? "\nMATCH CASE\n" : "\nFOUND CASE\n"));
  }
}

TEST(Upload, TheNameEndsAtItsNulOrAtEoc) {
  running_server server(file_service_passwd);
  base::unique_fd conn = logged_in(server);
  const std::pair<std::string, std::string> cases[] = {
      {"w one<EOC>"s, "one"},
      {"w two\0junk<EOC>\0"s, "two"},
      {"w thr<EOC>ee\0<EOC>\0"s, "thr"},
  };
  for (const auto& [request, name] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(send_bytes(conn.get(), request));
    ASSERT_EQ(recv_exact(conn.get(), 6), suc_reply);
    ASSERT_TRUE(send_bytes(conn.get(), name + std::string(marker_bytes)));
  }
  ASSERT_TRUE(send_bytes(conn.get(), file_request('r', "thr")));
  EXPECT_EQ(recv_exact(conn.get(), 15), stream_of("thr"));
  EXPECT_EQ(read_text(server.served("one")), "one");
  EXPECT_EQ(read_text(server.served("two")), "two");
}

void upload(int fd, std::string_view name, std::string_view content) {
  start_upload(fd, name);
  ASSERT_TRUE(send_bytes(fd, std::string(content) + std::string(marker_bytes)));
}

mode_t mode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

ino_t inode_of(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Upload, AReplacedFileKeepsItsPermissionBitsAndIsReplacedWhole) {
  running_server server(file_service_passwd);
  write_text(server.served("keep"), "old content");
  ::chmod(server.served("keep").c_str(), 0640);
  write_text(server.served("tool"), "old tool");
  ::chmod(server.served("tool").c_str(), 04755);
  const ino_t old_inode = inode_of(server.served("keep"));
  base::unique_fd conn = logged_in(server);
  upload(conn.get(), "keep", "new");
  upload(conn.get(), "tool", "new tool");
  upload(conn.get(), "fresh", "fresh");
  ASSERT_TRUE(send_bytes(conn.get(), file_request('r', "fresh")));
  ASSERT_EQ(recv_exact(conn.get(), 17), stream_of("fresh"));
  EXPECT_EQ(read_text(server.served("keep")), "new");
  EXPECT_EQ(mode_of(server.served("keep")) & 07777, 0640u);
  EXPECT_NE(inode_of(server.served("keep")), old_inode);  // a new file took the name
  // Set-user-ID does not pass to new content.
  EXPECT_EQ(mode_of(server.served("tool")) & 07777, 0755u);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(mode_of(server.served("fresh")) & 07777, 0666u & ~mask);
}

TEST(Upload, ALinkInTheTreeHasItsFileReplacedAndStaysALink) {
  running_server server(file_service_passwd);
  fs::create_directory(server.served("sub"));
  write_text(server.served("sub/real"), "old");
  write_text(server.served("top"), "old top");
  fs::create_symlink("sub/real", server.served("alias"));
  fs::create_symlink("../top", server.served("sub/up"));
  fs::create_symlink("alias", server.served("chain"));
  fs::create_symlink("sub/created", server.served("dangling"));
  base::unique_fd conn = logged_in(server);
  upload(conn.get(), "chain", "via chain");
  upload(conn.get(), "sub/up", "via up");
  upload(conn.get(), "dangling", "made");
  ASSERT_TRUE(send_bytes(conn.get(), file_request('r', "alias")));
  ASSERT_EQ(recv_exact(conn.get(), 21), stream_of("via chain"));
  EXPECT_EQ(read_text(server.served("sub/real")), "via chain");
  EXPECT_EQ(read_text(server.served("top")), "via up");
  EXPECT_EQ(read_text(server.served("sub/created")), "made");
  for (const char* link : {"alias", "chain", "sub/up", "dangling"})
    EXPECT_TRUE(fs::is_symlink(server.served(link))) << link;
}

// Makes a file unwritable even for root (immutable), and writable again at the end.
struct unwritable_file {
  explicit unwritable_file(const std::string& path) : fd(::open(path.c_str(), O_RDONLY)) {
    ::chmod(path.c_str(), 0444);
    int flags = 0;
    if (::geteuid() != 0) {
      active = true;
    } else if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      active = ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }
  }
  ~unwritable_file() {
    int flags = 0;
    if (::geteuid() == 0 && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0) {
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
    }
  }
  base::unique_fd fd;
  bool active = false;
};

TEST(Upload, RefusalsGetErrTheirTraceAndChangeNothing) {
  running_server server(file_service_passwd);
  make_awkward_tree(server);
  fs::create_symlink("../created", server.served("dangle"));
  fs::create_symlink("loop", server.served("loop"));
  write_text(server.served("ro"), "read only");
  const unwritable_file ro(server.served("ro"));
  std::vector<refusal_case> cases = {
      {"no space", "wa\0<EOC>\0"s, entering},
      {"no <EOC>", "w a\0<EOX>\0"s, entering},
      {"missing directory", file_request('w', "nodir/x"), open_error("nodir/x")},
      {"a file as directory", file_request('w', "a/x"), open_error("a/x")},
      {"empty name", file_request('w', ""), open_error("")},
      {"directory", file_request('w', "sub"), refused("sub", not_regular)},
      {"directory with a slash", file_request('w', "sub/"), refused("sub/", not_regular)},
      {"the served directory", file_request('w', "."), refused(".", not_regular)},
      {"FIFO", file_request('w', "pipe"), refused("pipe", not_regular)},
      {"escaping ..", file_request('w', "../outside.txt"), refused("../outside.txt", outside_tree)},
      {"escaping .. to a new file", file_request('w', "sub/../../new"),
       refused("sub/../../new", outside_tree)},
      {"escaping symlink", file_request('w', "out"), refused("out", outside_tree)},
      {"absolute symlink", file_request('w', "abs"), refused("abs", outside_tree)},
      {"dangling escaping symlink", file_request('w', "dangle"), refused("dangle", outside_tree)},
      {"symlink loop", file_request('w', "loop"), open_error("loop")},
      {"password file", file_request('w', "passwd"), refused("passwd", protected_file)},
      {"configuration", file_request('w', "config"), refused("config", protected_file)},
      {"configuration by ./", file_request('w', "./config"), refused("./config", protected_file)},
      {"password file by a subdirectory", file_request('w', "sub/../passwd"),
       refused("sub/../passwd", protected_file)},
      {"password file by a hard link", file_request('w', "sub/pw"),
       refused("sub/pw", protected_file)},
      {"name over 29 characters", file_request('w', name29 + "n"),
       entering + "\nFile name longer than 29 characters....\n"},
  };
  if (ro.active) cases.push_back({"unwritable file", file_request('w', "ro"), open_error("ro")});
  // An absolute name of a place inside the test's own directory, where the snapshot sees it.
  const std::string absolute = server.dir() / "new";
  if (absolute.size() <= 29)
    cases.push_back(
        {"absolute name", file_request('w', absolute), refused(absolute, outside_tree)});
  else
    ADD_FAILURE() << "the temporary directory's name is too long for an absolute case";
  const auto before_all = snapshot(server.dir().path());
  base::unique_fd conn = logged_in(server);
  expect_refusals(server, conn.get(), cases);
  EXPECT_EQ(snapshot(server.dir().path()), before_all);
  // The connection is still in step.
  upload(conn.get(), "a", "new a");
  ASSERT_TRUE(send_bytes(conn.get(), file_request('r', "a")));
  EXPECT_EQ(recv_exact(conn.get(), 17), stream_of("new a"));
}

TEST(Upload, OnlyALoggedInSpecialUserMayUpload) {
  running_server server(file_service_passwd);
  write_text(server.served("a"), "a");
  const std::string not_special = entering + "Only Special Users are allowed to write Files ....\n";
  for (const bool plain : {false, true}) {
    // One client at a time: the server takes the next only when this one has quit.
    base::unique_fd conn = plain ? logged_in(server, "bob", "pw") : server.connect();
    const int fd = conn.get();
    const std::size_t before = server.trace().size();
    ASSERT_TRUE(send_bytes(fd, file_request('w', "a")));
    EXPECT_EQ(recv_exact(fd, 6), err_reply);
    EXPECT_EQ(handler_trace(server, before), not_special);
    ASSERT_TRUE(send_bytes(fd, quit_request));
    EXPECT_TRUE(peer_closed(fd));
  }
  EXPECT_EQ(read_text(server.served("a")), "a");
}

TEST(Upload, TheSpecialUserTestComesBeforeTheLoginTest) {
  // A special right left from a check, without a login: the login test refuses.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  protocol::connection conn{base::unique_fd(fds[0])};
  const base::unique_fd peer(fds[1]);
  temp_dir dir;
  const server::server_context server{{"15001", "passwd"},
                              {base::unique_fd(::open(dir.path().c_str(), O_RDONLY)), {}}};
  server::login_record login;
  login.auth_level = 1;
  login.access_right = 's';
  server::request_state state{login, conn, server};
  captured_trace trace;
  const server::outcome result =
      server::handle_write(state, protocol::parse_write_request(file_request('w', "a")));
  EXPECT_EQ(result.kind, server::outcome_kind::refused);
  // The handler traces its progress; the session traces the reason of the refusal.
  EXPECT_EQ(trace.text(), entering);
  EXPECT_EQ(result.reason, "First you need to get authenticated....\n");
  EXPECT_FALSE(fs::exists(dir / "a"));
}

TEST(Upload, ALostConnectionLeavesTheOldFileAndNoTemporaryFile) {
  running_server server(file_service_passwd);
  write_text(server.served("keep"), "old content");
  const auto before_all = snapshot(server.dir().path());
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    std::size_t before = 0;
    {
      base::unique_fd conn = logged_in(server);
      before = server.trace().size();
      start_upload(conn.get(), "keep");
      ASSERT_TRUE(send_bytes(conn.get(), std::string(100000, 'n') + "<EO"));
      if (reset) {
        linger now{1, 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &now, sizeof now);
      }
    }
    const std::string trace = handler_trace(server, before, "Waiting for a new conection....\n");
    EXPECT_TRUE(trace == writing + "\nUpload of keep discarded - the connection was lost\n" ||
                trace == writing + "\nUpload of keep discarded - recv: Connection reset by peer\n")
        << trace;
    EXPECT_EQ(snapshot(server.dir().path()), before_all);
  }
  base::unique_fd next = logged_in(server);
  ASSERT_TRUE(send_bytes(next.get(), file_request('r', "keep")));
  EXPECT_EQ(recv_exact(next.get(), 23), stream_of("old content"));
}

TEST(Upload, AnUnprivilegedServerRefusesBeforeSucWhatItCouldNotReplace) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs the server as another user, which needs root";
  const uid_t nobody = 65534;
  temp_dir dir;
  const std::string served = dir / "served";
  fs::create_directory(served);
  ::chmod(served.c_str(), 01777);  // sticky, as a shared upload directory is
  write_text(served + "/config", "PORT_NO=15001\nPASSWORD_FILE=passwd\n");
  write_text(served + "/passwd", file_service_passwd);
  write_text(served + "/roots", "root's");
  ::chmod((served + "/roots").c_str(), 0666);  // writable by all, but not its to replace
  write_text(served + "/ro", "read only");
  write_text(served + "/mine", "old");
  for (const char* own : {"/ro", "/mine"})
    ASSERT_EQ(::chown((served + own).c_str(), nobody, nobody), 0);
  ::chmod((served + "/ro").c_str(), 0444);
  ::chmod((served + "/mine").c_str(), 0604);
  fs::create_directory(served + "/rodir");
  const std::string trace_path = dir / "trace.log";
  child_process server({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        server_binary()},
                       served, trace_path, dir / "stderr.log");
  ASSERT_TRUE(wait_for_text(trace_path, "Waiting for a new conection....\n"));
  const auto before_all = snapshot(served);
  base::unique_fd conn = connect_loopback(15001);
  ASSERT_TRUE(log_in(conn.get(), "alice", "secret"));
  expect_refusals(trace_path, conn.get(),
                  {{"another's file in a sticky directory", file_request('w', "roots"),
                    open_error("roots")},
                   {"a read-only file", file_request('w', "ro"), open_error("ro")},
                   {"a directory it may not write", file_request('w', "rodir/x"),
                    open_error("rodir/x")}});
  EXPECT_EQ(snapshot(served), before_all);
  upload(conn.get(), "mine", "new");
  upload(conn.get(), "fresh", "fresh");
  ASSERT_TRUE(send_bytes(conn.get(), file_request('r', "mine")));
  EXPECT_EQ(recv_exact(conn.get(), 15), stream_of("new"));
  EXPECT_EQ(mode_of(served + "/mine") & 07777, 0604u);
  EXPECT_TRUE(fs::exists(served + "/fresh"));
}

TEST(Upload, AFailedWriteKeepsTheOldFileAndTheConnectionInStep) {
  // The server inherits a file size limit: writes past it fail as on a full disk.
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit limited = saved;
  limited.rlim_cur = 256 * 1024;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  std::optional<running_server> started(std::in_place, file_service_passwd);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  running_server& server = *started;
  write_text(server.served("big"), "old");
  const auto before_all = snapshot(server.dir().path());
  base::unique_fd conn = logged_in(server);
  const std::size_t before = server.trace().size();
  start_upload(conn.get(), "big");
  send_in_cuts(conn.get(), std::string(1 << 20, 'z'));
  send_marker(conn.get(), 6, file_request('r', "big"), 20ms);
  EXPECT_EQ(recv_exact(conn.get(), 15), stream_of("old"));
  const std::string trace = handler_trace(server, before);
  EXPECT_TRUE(trace.starts_with(writing)) << trace;
  EXPECT_TRUE(trace.ends_with("CASE\n\nUpload of big discarded - write: File too large\n"))
      << trace;
  EXPECT_EQ(snapshot(server.dir().path()), before_all);
}

}  // namespace

}  // namespace fsrv::test
