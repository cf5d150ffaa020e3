#include <fcntl.h>
#include <signal.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/xattr.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <cstring>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/io.h"
#include "protocol/connection.h"
#include "protocol/requests.h"
#include "server/kept_upload.h"
#include "server/session.h"
#include "server/upload.h"
#include "support/captured_trace.h"
#include "support/extended_peer.h"
#include "support/file_service.h"
#include "support/harness.h"
#include "support/mounts.h"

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
      {"w one<EOC>\0"s, "one"},
      {"w two\0junk<EOC>\0"s, "two"},
      {"w thr<EOC>ee\0"s, "thr"},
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
  write_text(server.served(".a.part-0123456789ab"), "half an upload");
  fs::create_symlink(".a.part-0123456789ab", server.served("tmplink"));
  const std::string temporary = "is the temporary file of an upload";
  const std::string control = "has a control character in its name";
  std::vector<refusal_case> cases = {
      {"no space", "wa\0<EOC>\0"s, entering},
      {"<EOC> right after the letter", "w<EOC>\0"s, entering},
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
      {"an upload's temporary file", file_request('w', ".a.part-0123456789ab"),
       refused(".a.part-0123456789ab", temporary)},
      {"a link to an upload's temporary file", file_request('w', "tmplink"),
       refused("tmplink", temporary)},
      {"terminal escapes in the name", file_request('w', "\x1b]0;PWNED\a\x1b[2J\x1b[31mX"),
       refused("\\x1b]0;PWNED\\x07\\x1b[2J\\x1b[31mX", control)},
      {"a tab", file_request('w', "tab\tname"), refused("tab\\tname", control)},
      {"a newline", file_request('w', "new\nline"), refused("new\\nline", control)},
      {"DEL in a subdirectory", file_request('w', "sub/del\x7f"), refused("sub/del\\x7f", control)},
      {"a C1 control in UTF-8", file_request('w', "c1\xc2\x9b[2J"), refused("c1\\xc2\\x9b[2J", control)},
      {"a C1 control as a raw byte", file_request('w', "raw\x9b[2J"), refused("raw\\x9b[2J", control)},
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
  // Names are bytes: printable UTF-8 and other encodings' letters are no control characters.
  for (const std::string name : {"caf\xc3\xa9 \xe2\x82\xac", "latin-1 caf\xe9", "nbsp\xc2\xa0"}) {
    upload(conn.get(), name, "named");
    ASSERT_TRUE(send_bytes(conn.get(), file_request('r', name)));
    EXPECT_EQ(recv_exact(conn.get(), 17), stream_of("named")) << name;
  }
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
  login.auth_level = server::auth_level::user_given;
  login.access_right = 's';
  server::session_dialect dialect;
  server::request_state state{login, conn, server, dialect};
  captured_trace trace;
  const server::outcome result = *server::serve_request(state, file_request('w', "a"));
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
      if (reset) close_with_reset(conn);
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
  ASSERT_TRUE(wait_for_text(trace_path, "Waiting for a new conection....\n", server));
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

// A server in a fresh directory like running_server's, started through a wrapper: a shell
// command that runs "$0", the server, when it has made the server's surroundings (a mount
// namespace of its own, say). Without a wrapper, the server is started as it is.
struct wrapped_server {
  const temp_dir& dir;
  std::string trace_path;
  // Mutable: whether it still runs is asked of a const one too.
  mutable std::optional<child_process> process;

  wrapped_server(const temp_dir& where, const std::string& wrapper, std::string_view config,
                 const std::string& trace_name = "trace.log")
      : dir(where), trace_path(where / trace_name) {
    fs::create_directories(where / "served");
    write_text(where / "served/config", std::string(config));
    if (!fs::exists(where / "served/passwd")) write_text(where / "served/passwd", file_service_passwd);
    std::vector<std::string> argv = {server_binary()};
    if (!wrapper.empty())
      argv = {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", wrapper,
              server_binary()};
    process.emplace(argv, where / "served", trace_path, where / (trace_name + ".err"));
  }
  bool listening() const {
    return wait_for_text(trace_path, "Waiting for a new conection....\n", *process, 3000ms);
  }
  std::string trace() const { return read_text(trace_path); }
};

const std::string base_config = "PORT_NO=15001\nPASSWORD_FILE=passwd\n";

// Sends bytes until they are all sent or the server has stopped taking them.
void send_while_taken(int fd, std::size_t total) {
  const std::string block(64 * 1024, 'z');
  for (std::size_t sent = 0; sent < total; sent += block.size())
    if (!send_bytes(fd, block)) return;
}

// A write that fails after "<SUC>" ends the connection at once, while the client is still
// sending, and the old file stays.
TEST(Upload, AFailedWriteEndsTheConnectionAtOnceAndKeepsTheOldFile) {
  struct failure_case {
    const char* label;
    std::string wrapper;  // how the server is started
    bool limit_file_size;
    std::string target;
    std::string error;
  };
  const failure_case cases[] = {
      {"file size limit", "", true, "big", "File too large"},
      {"disk full", "mount -t tmpfs -o size=256k tmpfs small && exec \"$0\"", false, "small/big",
       "No space left on device"},
  };
  for (const failure_case& c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    fs::create_directories(dir / "served/small");
    // The server inherits the limit: writes past it fail as on a full disk.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit limited = saved;
    limited.rlim_cur = 256 * 1024;
    if (c.limit_file_size) {
      ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    }
    const wrapped_server server(dir, c.wrapper, base_config);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    if (!server.listening()) {
      ADD_FAILURE() << "no server: " << read_text(dir / "trace.log.err");
      continue;
    }
    {
      base::unique_fd conn = connect_loopback(15001);
      ASSERT_TRUE(log_in(conn.get(), "alice", "secret"));
      upload(conn.get(), c.target, "old");
      start_upload(conn.get(), c.target);
      send_while_taken(conn.get(), 2u << 20);
      EXPECT_TRUE(peer_closed(conn.get(), 2000ms));
    }
    EXPECT_TRUE(wait_for_text(server.trace_path,
                              "\nUpload of " + c.target + " discarded - write: " + c.error +
                                  "\n\nClosing the connection: the upload of " + c.target +
                                  " was not stored\n"))
        << server.trace();
    base::unique_fd next = connect_loopback(15001);
    ASSERT_TRUE(log_in(next.get(), "alice", "secret"));
    ASSERT_TRUE(send_bytes(next.get(), file_request('r', c.target)));
    EXPECT_EQ(recv_exact(next.get(), 15), stream_of("old"));
    EXPECT_EQ(temporary_files(dir / "served"), std::vector<std::string>{});
  }
}

// Told to stop mid-upload, the server and its sessions leave no temporary file, and the
// next start finds none. A tmpfs over /proc keeps the server from naming unnamed files,
// so that it writes named ones, as it does where the file system has no unnamed files.
TEST(Upload, AServerToldToStopMidUploadLeavesNoTemporaryFile) {
  struct stop_case {
    int sig;
    const char* clients;
  };
  const stop_case cases[] = {
      {SIGTERM, "1"}, {SIGTERM, "4"}, {SIGINT, "1"}, {SIGHUP, "4"}, {SIGINT, "4"}, {SIGHUP, "1"},
  };
  const std::string no_proc = "mount -t tmpfs tmpfs /proc && exec \"$0\"";
  for (const stop_case& c : cases) {
    SCOPED_TRACE(std::string(strsignal(c.sig)) + ", MAX_CLIENTS=" + c.clients);
    temp_dir dir;
    fs::create_directories(dir / "served");
    write_text(dir / "served/keep", "old");
    const std::string config = base_config + "MAX_CLIENTS=" + c.clients + "\n";
    {
      wrapped_server server(dir, no_proc, config);
      if (!server.listening()) GTEST_SKIP() << "no mount namespace: " << read_text(dir / "trace.log.err");
      base::unique_fd conn = connect_loopback(15001);
      ASSERT_TRUE(log_in(conn.get(), "alice", "secret"));
      start_upload(conn.get(), "keep");
      ASSERT_TRUE(send_bytes(conn.get(), std::string(1 << 20, 'n')));
      // The temporary file is there, named.
      for (int i = 0; i < 500 && temporary_files(dir / "served").empty(); ++i)
        std::this_thread::sleep_for(10ms);
      ASSERT_EQ(temporary_files(dir / "served").size(), 1u);
      ASSERT_EQ(::kill(server.process->pid(), c.sig), 0);
      EXPECT_EQ(server.process->wait_exit(5000ms), std::optional<int>(128 + c.sig));
      EXPECT_TRUE(peer_closed(conn.get()));
      EXPECT_EQ(temporary_files(dir / "served"), std::vector<std::string>{});
    }
    const wrapped_server again(dir, "", config, "again.log");
    ASSERT_TRUE(again.listening());
    EXPECT_EQ(again.trace().find("leftover"), std::string::npos) << again.trace();
    EXPECT_EQ(read_text(dir / "served/keep"), "old");
  }
}

// At start the server removes the temporary files that a killed server left, at the top
// and deeper down, and nothing else: not a file that only has such a name (put there by
// hand, by anyone), not one that a running server's session still writes (it holds the
// file locked), not another user's. Where the file system keeps no extended attributes
// (ramfs), a leftover cannot be told from a file by hand, and stays.
TEST(Upload, OnlyTheLeftoversOfAKilledServerAreRemovedAtStart) {
  temp_dir dir;
  fs::create_directories(dir / "served/sub/deeper");
  fs::create_directories(dir / "served/ram");
  const mounted_over ram(dir / "served/ram", "ramfs");
  if (!ram.ok()) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  const std::vector<std::string> by_hand = {
      ".notes.part-0123456789ab", "sub/deeper/.x.part-aaaaaaaaaaaa", "ram/.r.part-0123456789ab",
      ".d.part-0123456789aB",     "e.part-0123456789ab",             ".f.part-0123456789a",
      "sub/.g.part-0123456789abc"};
  for (const std::string& name : by_hand) write_text(dir / ("served/" + name), "by hand");
  // Marked as the server marks its own: one that a session holds, one of another user.
  const std::string held = ".held.part-0123456789ac";
  const std::string others = "sub/.others.part-0123456789ad";
  for (const std::string& name : {held, others}) {
    write_text(dir / ("served/" + name), "marked");
    ASSERT_EQ(::setxattr((dir / ("served/" + name)).c_str(), base::temporary_mark, "1", 1, 0), 0);
  }
  const base::unique_fd holder(::open((dir / ("served/" + held)).c_str(), O_RDONLY));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const bool other_user = ::chown((dir / ("served/" + others)).c_str(), 65534, 65534) == 0;
  const auto before = temporary_files(dir / "served");
  // A server that names its temporary files, killed with its sessions mid-upload.
  const std::vector<std::string> targets = {"top", "sub/deeper/low", "ram/kept"};
  std::vector<std::string> left;
  {
    wrapped_server server(dir, "mount -t tmpfs tmpfs /proc && exec \"$0\"",
                          base_config + "MAX_CLIENTS=4\n", "killed.log");
    ASSERT_TRUE(server.listening()) << read_text(dir / "killed.log.err");
    std::vector<base::unique_fd> conns;
    for (const std::string& target : targets) {
      conns.push_back(connect_loopback(15001));
      ASSERT_TRUE(log_in(conns.back().get(), "alice", "secret"));
      start_upload(conns.back().get(), target);
      ASSERT_TRUE(send_bytes(conns.back().get(), std::string(1 << 16, 'n')));
    }
    for (int i = 0; i < 500 && left.size() < targets.size(); ++i) {
      std::this_thread::sleep_for(10ms);
      left.clear();
      for (const std::string& name : temporary_files(dir / "served"))
        if (std::find(before.begin(), before.end(), name) == before.end()) left.push_back(name);
    }
    ASSERT_EQ(left.size(), targets.size());
    const std::vector<pid_t> sessions = children_of(server.process->pid());
    ASSERT_EQ(sessions.size(), targets.size());
    for (const pid_t session : sessions) ASSERT_EQ(::kill(session, SIGKILL), 0);
    for (const pid_t session : sessions) ASSERT_TRUE(wait_until_ended(session));
    ASSERT_EQ(::kill(server.process->pid(), SIGKILL), 0);
    EXPECT_EQ(server.process->wait_exit(5000ms), std::optional<int>(128 + SIGKILL));
  }
  const wrapped_server server(dir, "", base_config);
  ASSERT_TRUE(server.listening());
  for (const std::string& name : left) {
    const bool swept = !name.starts_with("ram/");
    EXPECT_EQ(fs::exists(dir / ("served/" + name)), !swept) << name;
    EXPECT_EQ(server.trace().find("\nRemoved the leftover upload file " + name + "\n") !=
                  std::string::npos,
              swept)
        << server.trace();
  }
  for (const std::string& name : by_hand)
    EXPECT_EQ(read_text(dir / ("served/" + name)), "by hand") << name;
  EXPECT_EQ(read_text(dir / ("served/" + held)), "marked");
  if (other_user) {
    EXPECT_EQ(read_text(dir / ("served/" + others)), "marked");
  }
  const std::string trace = server.trace();
  std::size_t removals = 0;
  for (std::size_t at = trace.find("Removed the"); at != std::string::npos; at = trace.find("Removed the", at + 1))
    ++removals;
  EXPECT_EQ(removals, 2u) << trace;
}

// A directory to keep uploads in, and how long they are kept.
struct kept_dir {
  temp_dir dir;
  base::unique_fd fd{::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  static constexpr std::chrono::seconds keep_for{3600};
};

std::string kept_path(const temp_dir& dir, std::string_view user, std::string_view name) {
  return dir / server::kept_upload_name(user, name);
}

// Writes bytes into a fresh or kept upload and cuts it, as a lost connection does.
std::uint64_t write_and_cut(const base::unique_fd& dir, const server::keep_request& keep,
                            std::string_view bytes) {
  base::result<server::keepable_upload> up =
      server::open_keepable_upload(dir, "big.bin", std::nullopt, keep, kept_dir::keep_for);
  EXPECT_TRUE(up);
  if (!up) return 0;
  EXPECT_TRUE(base::write_all(up->file.fd(), bytes.data(), bytes.size()));
  server::keep_cut_upload(up->file, kept_dir::keep_for);
  return up->start;
}

void age(const std::string& path, std::chrono::seconds by) {
  const timespec when[2] = {{::time(nullptr) - by.count(), 0}, {::time(nullptr) - by.count(), 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
}

// A cut upload is kept under a name of its user and target, and the same user's next
// upload of that name and size that asks to resume goes on from what it holds: the file
// it becomes is the whole.
TEST(KeptUpload, ACutUploadIsTakenUpAgainByItsUserForItsNameAndSize) {
  const kept_dir d;
  const std::string content = plain_content(1000, 3);
  EXPECT_EQ(write_and_cut(d.fd, {"alice", 1000, false}, content.substr(0, 400)), 0u);
  const std::string kept = kept_path(d.dir, "alice", "big.bin");
  EXPECT_TRUE(base::is_temporary_name(fs::path(kept).filename().string()));
  EXPECT_EQ(read_text(kept), content.substr(0, 400));
  EXPECT_EQ(write_and_cut(d.fd, {"alice", 1000, true}, content.substr(400, 200)), 400u);
  EXPECT_EQ(read_text(kept), content.substr(0, 600));
  base::result<server::keepable_upload> last =
      server::open_keepable_upload(d.fd, "big.bin", std::nullopt, {"alice", 1000, true}, d.keep_for);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->start, 600u);
  ASSERT_TRUE(base::write_all(last->file.fd(), content.data() + 600, 400));
  ASSERT_TRUE(last->file.commit());
  EXPECT_EQ(read_text(d.dir / "big.bin"), content);
  EXPECT_EQ(temporary_files(d.dir.path().string()), std::vector<std::string>{});
  char mark[8];
  EXPECT_LT(::getxattr((d.dir / "big.bin").c_str(), base::kept_mark, mark, sizeof mark), 0);
  EXPECT_LT(::getxattr((d.dir / "big.bin").c_str(), base::temporary_mark, mark, sizeof mark), 0);
}

// An upload that is not the kept one's to continue starts from 0; the kept file stays
// where it may still be continued, and one that nobody may continue any more goes.
TEST(KeptUpload, StartsAfreshWhenTheKeptFileIsNotItsToContinue) {
  struct fresh_case {
    const char* label;
    server::keep_request next;
    std::function<void(const std::string& kept)> meanwhile;
    bool kept_stays;  // the first upload's kept file is still there, as it was
  };
  const auto nothing = [](const std::string&) {};
  const fresh_case cases[] = {
      {"another user", {"bob", 1000, true}, nothing, true},
      {"another size", {"alice", 999, true}, nothing, false},
      {"no resume asked", {"alice", 1000, false}, nothing, false},
      {"its time has passed", {"alice", 1000, true},
       [](const std::string& kept) { age(kept, std::chrono::hours(2)); }, false},
      {"a file by hand under its name", {"alice", 1000, true},
       [](const std::string& kept) {
         ::removexattr(kept.c_str(), base::kept_mark);
         ::removexattr(kept.c_str(), base::temporary_mark);
       },
       true},
  };
  for (const fresh_case& c : cases) {
    SCOPED_TRACE(c.label);
    const kept_dir d;
    ASSERT_EQ(write_and_cut(d.fd, {"alice", 1000, false}, "first"), 0u);
    const std::string kept = kept_path(d.dir, "alice", "big.bin");
    c.meanwhile(kept);
    EXPECT_EQ(write_and_cut(d.fd, c.next, "second"), 0u);
    if (c.kept_stays) {
      EXPECT_EQ(read_text(kept), "first");
    }
    const std::string next = kept_path(d.dir, c.next.user, "big.bin");
    if (next != kept || !c.kept_stays) {
      EXPECT_EQ(read_text(next), "second");
    }
  }
}

// While another session writes the kept file, an upload of the same name gets a
// temporary file of its own, which is not kept, and leaves the other one alone.
TEST(KeptUpload, AKeptFileBeingWrittenIsLeftToItsWriter) {
  const kept_dir d;
  ASSERT_EQ(write_and_cut(d.fd, {"alice", 1000, false}, "first"), 0u);
  const std::string kept = kept_path(d.dir, "alice", "big.bin");
  const base::unique_fd holder(::open(kept.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  for (const bool resume : {true, false}) {
    base::result<server::keepable_upload> up = server::open_keepable_upload(
        d.fd, "big.bin", std::nullopt, {"alice", 1000, resume}, d.keep_for);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->start, 0u);
    ASSERT_TRUE(base::write_all(up->file.fd(), "x", 1));
    server::keep_cut_upload(up->file, d.keep_for);
    EXPECT_EQ(temporary_files(d.dir.path().string()),
              std::vector<std::string>{fs::path(kept).filename().string()});
    EXPECT_EQ(read_text(kept), "first");
  }
}

// Kept files stay through the sweeps for their time: the one at start over the whole
// tree, and the one of a directory after a cut there; once their time has passed, or
// when the server keeps none, they go.
TEST(KeptUpload, TheSweepsLeaveKeptFilesForTheirTimeOnly) {
  const kept_dir d;
  ASSERT_EQ(write_and_cut(d.fd, {"alice", 10, false}, "old"), 0u);
  ASSERT_EQ(write_and_cut(d.fd, {"bob", 10, false}, "fresh"), 0u);
  const std::string old = kept_path(d.dir, "alice", "big.bin");
  const std::string fresh = kept_path(d.dir, "bob", "big.bin");
  const auto names = [&](std::initializer_list<std::string> paths) {
    std::vector<std::string> v;
    for (const std::string& p : paths) v.push_back(fs::path(p).filename().string());
    return v;
  };
  EXPECT_EQ(base::remove_stale_temporary_files(d.fd.get(), d.keep_for), std::vector<std::string>{});
  age(old, std::chrono::hours(2));
  EXPECT_EQ(base::remove_stale_temporary_files(d.fd.get(), d.keep_for), names({old}));
  ASSERT_EQ(write_and_cut(d.fd, {"alice", 10, false}, "old again"), 0u);
  age(old, std::chrono::hours(2));
  ASSERT_EQ(write_and_cut(d.fd, {"carol", 10, false}, "another"), 0u);
  EXPECT_FALSE(fs::exists(old)) << "the cut in its directory swept it";
  EXPECT_TRUE(fs::exists(fresh));
  std::vector<std::string> all = base::remove_stale_temporary_files(d.fd.get());
  std::sort(all.begin(), all.end());
  std::vector<std::string> expected = names({fresh, kept_path(d.dir, "carol", "big.bin")});
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

// Once a whole upload of the name is stored, what was kept for its user goes: at once when
// nobody holds it; held by a writer, that writer's cut discards it, and its own whole
// upload is still stored. Another user's kept upload of the name stays.
TEST(KeptUpload, AWholeUploadOfTheNameLetsGoOfWhatWasKept) {
  enum class then { nothing, cut, stored };
  const struct {
    const char* label;
    bool held;  // a writer has it open when the whole upload is stored
    const char* stored_by;
    then next;  // what the writer does afterwards
    bool stays;
  } rows[] = {
      {"kept, held by nobody", false, "alice", then::nothing, false},
      {"held by a writer that is then cut", true, "alice", then::cut, false},
      {"held by a writer whose upload then comes whole", true, "alice", then::stored, false},
      {"another user's", false, "bob", then::nothing, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    const kept_dir d;
    const std::string kept = kept_path(d.dir, "alice", "big.bin");
    std::optional<server::keepable_upload> writer;
    if (r.held) {
      base::result<server::keepable_upload> up = server::open_keepable_upload(
          d.fd, "big.bin", std::nullopt, {"alice", 10, false}, d.keep_for);
      ASSERT_TRUE(up && up->file.keepable());
      ASSERT_TRUE(base::write_all(up->file.fd(), "held", 4));
      writer.emplace(std::move(*up));
    } else {
      ASSERT_EQ(write_and_cut(d.fd, {"alice", 10, false}, "kept"), 0u);
    }
    server::drop_kept_upload(d.fd.get(), r.stored_by, "big.bin");
    if (r.next == then::cut) {
      EXPECT_FALSE(server::keep_cut_upload(writer->file, d.keep_for).kept);
    } else if (r.next == then::stored) {
      ASSERT_TRUE(base::write_all(writer->file.fd(), "!!!!!!", 6));
      EXPECT_TRUE(writer->file.commit());
      EXPECT_EQ(read_text(d.dir / "big.bin"), "held!!!!!!");
    }
    EXPECT_EQ(fs::exists(kept), r.stays);
  }
}

// Where the file system keeps no extended attributes a kept file could not be told from
// one by hand: the upload gets an ordinary temporary file, gone with the cut.
TEST(KeptUpload, NoneIsKeptWhereFilesHaveNoExtendedAttributes) {
  temp_dir dir;
  fs::create_directories(dir / "ram");
  const mounted_over ram(dir / "ram", "ramfs");
  if (!ram.ok()) GTEST_SKIP() << "no mount namespace: " << std::strerror(errno);
  const base::unique_fd fd(::open((dir / "ram").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  EXPECT_EQ(write_and_cut(fd, {"alice", 10, false}, "cut"), 0u);
  EXPECT_EQ(write_and_cut(fd, {"alice", 10, true}, "cut"), 0u);
  EXPECT_EQ(temporary_files(dir / "ram"), std::vector<std::string>{});
}

// A cut upload that the server keeps outlives the server: one told to stop (as a restart
// does) leaves it, the next start's sweep leaves it for its time, and the next verified
// upload of that user and name that asks to resume goes on from it.
TEST(KeptUpload, OutlivesARestartOfTheServer) {
  temp_dir dir;
  const std::string config = base_config + "UPLOAD_RESUME_TIMEOUT=3600\n";
  const std::string content = plain_content(1 << 20, 12);
  const auto logged_in_peer = [] {
    extended_peer p(protocol::connection(connect_loopback(15001)));
    EXPECT_TRUE(p.log_in("alice", "secret"));
    return p;
  };
  {
    const wrapped_server server(dir, "", config);
    ASSERT_TRUE(server.listening()) << read_text(dir / "trace.log.err");
    {
      extended_peer p = logged_in_peer();
      std::uint64_t start = 1;
      ASSERT_TRUE(p.request_upload("x", {content.size(), true, false}, start).ok);
      ASSERT_TRUE(p.send(std::string_view(content).substr(0, 300000)));
      // The server is told to stop once it has written what came, while it waits for the
      // rest.
      const auto written = [&dir] {
        const std::vector<std::string> kept = temporary_files(dir / "served");
        return kept.size() == 1 ? fs::file_size(dir / ("served/" + kept[0])) : 0;
      };
      for (int i = 0; i < 500 && written() < 300000; ++i) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(written(), 300000u);
      ASSERT_EQ(::kill(server.process->pid(), SIGTERM), 0);
      EXPECT_EQ(server.process->wait_exit(5000ms), std::optional<int>(128 + SIGTERM));
    }
    EXPECT_EQ(temporary_files(dir / "served").size(), 1u);
  }
  const wrapped_server again(dir, "", config, "again.log");
  ASSERT_TRUE(again.listening()) << read_text(dir / "again.log.err");
  EXPECT_EQ(again.trace().find("leftover"), std::string::npos) << again.trace();
  extended_peer p = logged_in_peer();
  const ext_upload u = p.upload("x", content, {0, true, true});
  ASSERT_TRUE(u.answer.ok && u.stored.ok) << u.answer.raw << u.stored.raw;
  EXPECT_EQ(u.start, 300000u);
  EXPECT_TRUE(read_text(dir / "served/x") == content);
  EXPECT_EQ(temporary_files(dir / "served"), std::vector<std::string>{});
}

// SYNC_UPLOADS=1 flushes the file before its rename and the directory after it.
TEST(Upload, SyncUploadsFlushesTheFileAndItsDirectory) {
  if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "needs strace";
  const std::pair<const char*, int> cases[] = {{"0", 0}, {"1", 2}};
  for (const auto& [setting, flushes] : cases) {
    SCOPED_TRACE(setting);
    temp_dir dir;
    const std::string strace_log = dir / "strace.log";
    const wrapped_server server(dir, "exec /usr/bin/strace -f -qq -e trace=fsync -o " + strace_log + " \"$0\"",
                                base_config + "SYNC_UPLOADS=" + setting + "\n");
    ASSERT_TRUE(server.listening()) << read_text(dir / "trace.log.err");
    base::unique_fd conn = connect_loopback(15001);
    ASSERT_TRUE(log_in(conn.get(), "alice", "secret"));
    upload(conn.get(), "synced", "content");
    ASSERT_TRUE(send_bytes(conn.get(), file_request('r', "synced")));
    EXPECT_EQ(recv_exact(conn.get(), 19), stream_of("content"));
    const std::string calls = read_text(strace_log);
    std::size_t count = 0;
    for (std::size_t at = calls.find("fsync("); at != std::string::npos; at = calls.find("fsync(", at + 1))
      ++count;
    EXPECT_EQ(count, static_cast<std::size_t>(flushes)) << calls;
    // A tracee outlives its tracer: the server goes first, and is gone (its port free for
    // the next case's server) before the tracer is stopped.
    const pid_t tracer = server.process->pid();
    for (const pid_t child : children_of(tracer)) {
      ::kill(child, SIGKILL);
      EXPECT_TRUE(wait_until_ended(child));
    }
  }
}

}  // namespace

}  // namespace fsrv::test
