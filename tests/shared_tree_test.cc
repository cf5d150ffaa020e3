// A served tree shared between hosts (GlusterFS and the like): what its file system does
// when another host replaces a file at the same moment, and how the server takes it.
// The calls on names are made to fail as such a file system fails them (ESTALE, ENOENT),
// here on a local directory; the deployment test does the same for real.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/path.h"
#include "protocol/extended.h"
#include "server/change_watch.h"
#include "server/kept_upload.h"
#include "server/output.h"
#include "server/served_files.h"
#include "server/upload_target.h"
#include "support/harness.h"
#include "support/mounts.h"

namespace fsrv::test {

namespace {

namespace fs = std::filesystem;

// Which call fails, how, and how many times before it goes through; before failing, the
// file of that name may be removed, as the other host's rename takes it away.
enum class faulty { openat2, fstat, faccessat };
struct fault {
  faulty call;
  int error;
  int times;
  bool removes = false;  // the file is really gone at the failure
};

// The one fault in force in this process (each test case is a process of its own).
struct fault_state {
  fault f{faulty::openat2, 0, 0};
  std::string removed;  // the file removed at the first failure
  int failed = 0;
};
fault_state& state() {
  static fault_state s;
  return s;
}

// Whether the call made now fails, and with what errno.
bool fails_now(faulty call) {
  fault_state& s = state();
  if (s.f.call != call || s.failed >= s.f.times) return false;
  if (s.f.removes && s.failed == 0) ::unlink(s.removed.c_str());
  ++s.failed;
  errno = s.f.error;
  return true;
}

// The system's calls, as calls_on_names held them before the fault was put in.
base::name_calls& real() {
  static base::name_calls calls = base::calls_on_names();
  return calls;
}

void put_in(const fault& f, const std::string& removed = {}) {
  static_cast<void>(real());
  state() = {f, removed, 0};
  base::calls_on_names() = {
      [](int dir, const char* path, const open_how* how) -> long {
        return fails_now(faulty::openat2) ? -1 : real().openat2(dir, path, how);
      },
      [](int fd, struct stat* st) { return fails_now(faulty::fstat) ? -1 : real().fstat(fd, st); },
      [](int dir, const char* path, int mode, int flags) {
        return fails_now(faulty::faccessat) ? -1 : real().faccessat(dir, path, mode, flags);
      }};
}

const char* name_of(faulty call) {
  switch (call) {
    case faulty::openat2:
      return "openat2";
    case faulty::fstat:
      return "fstat";
    case faulty::faccessat:
      return "faccessat";
  }
  return "?";
}

std::string described(const fault& f) {
  return std::string(name_of(f.call)) + " " + std::strerror(f.error) + " x" + std::to_string(f.times) +
         (f.removes ? " (removed)" : "");
}

// A server's view of dir, as it takes it at start.
server::server_context served(const temp_dir& dir) {
  return server::server_context{{"15001", "passwd"},
                                {base::unique_fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY)), {}}};
}

std::string content_of(int fd) {
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(text.size()))) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  return text;
}

// An upload of a name whose old file another host replaces or removes as it is looked at
// goes on, and is stored over whatever is there then: the old file found a moment ago
// gone is no "no such file".
TEST(SharedTree, AnUploadOverAFileReplacedAsItIsLookedAtGoesOn) {
  const fault faults[] = {
      {faulty::openat2, ESTALE, 2},        {faulty::fstat, ESTALE, 1},
      {faulty::fstat, ENOENT, 1},          {faulty::fstat, ENOENT, 1, true},
      {faulty::faccessat, ENOENT, 1},      {faulty::faccessat, ENOENT, 1, true},
      {faulty::faccessat, ESTALE, 3},
  };
  for (const fault& f : faults) {
    SCOPED_TRACE(described(f));
    temp_dir dir;
    write_text(dir / "name", "old");
    ::chmod((dir / "name").c_str(), 0640);
    const server::server_context server = served(dir);
    put_in(f, dir / "name");
    server::upload_target target = server::open_for_upload(server, "name", "alice", std::nullopt);
    ASSERT_EQ(target.status, server::target_status::ready)
        << target.failure.call << ": " << std::strerror(target.failure.code);
    EXPECT_EQ(state().failed, f.times);
    ASSERT_EQ(::write(target.file->fd(), "new", 3), 3);
    ASSERT_TRUE(target.file->commit());
    EXPECT_EQ(read_text(dir / "name"), "new");
    // The old file's permission bits carry over while it is there to be looked at.
    const auto perms = fs::status(dir / "name").permissions();
    if (!f.removes) {
      EXPECT_EQ(perms, fs::perms(0640));
    }
  }
}

// A download of a name that another host replaces as it is opened serves the file that
// is there then, whole.
TEST(SharedTree, ADownloadOfAFileReplacedAsItIsOpenedServesTheFileThere) {
  const fault faults[] = {
      {faulty::openat2, ESTALE, 3}, {faulty::fstat, ESTALE, 1}, {faulty::fstat, ENOENT, 2}};
  for (const fault& f : faults) {
    SCOPED_TRACE(described(f));
    temp_dir dir;
    write_text(dir / "name", "the content");
    const server::server_context server = served(dir);
    put_in(f);
    server::download_opening opened = server::open_for_download(server, "name");
    ASSERT_TRUE(opened.file) << opened.refusal.trace;
    EXPECT_EQ(state().failed, f.times);
    EXPECT_EQ(opened.file->size(), 11U);
    EXPECT_EQ(content_of(opened.file->fd()), "the content");
  }
}

// A name that keeps going stale is given up after a bounded number of lookups, as a
// failure of its own: neither "no such file" nor an endless loop.
TEST(SharedTree, ANameThatStaysStaleIsGivenUp) {
  temp_dir dir;
  write_text(dir / "name", "old");
  const server::server_context server = served(dir);
  for (const fault& f : {fault{faulty::openat2, ESTALE, 1000}, fault{faulty::fstat, ESTALE, 1000},
                         fault{faulty::faccessat, ENOENT, 1000}}) {
    SCOPED_TRACE(described(f));
    put_in(f);
    const server::upload_target up = server::open_for_upload(server, "name", "alice", std::nullopt);
    ASSERT_EQ(up.status, server::target_status::failed);
    EXPECT_EQ(up.failure.code, ESTALE);
    EXPECT_NE(server::reason_code_of_error(up.failure.code), protocol::reason_code::not_found);
    EXPECT_LT(state().failed, 1000);
  }
  put_in({faulty::openat2, ESTALE, 1000});
  const server::download_opening down = server::open_for_download(server, "name");
  EXPECT_FALSE(down.file);
  EXPECT_EQ(down.refusal.error, ESTALE);
  EXPECT_LT(state().failed, 1000);
}

// A file that another host replaced while it was sent: on a shared file system its last
// link goes, and with it its modification time moves (GlusterFS), its size and content
// the same. The watch is set with the times it had before (as the file was announced),
// the move is made here by the unlink. It is no change of content; a write, or a size
// changed, before the last link went still is.
TEST(SharedTree, ALastLinkGoneThatMovesTheModificationTimeIsNoChange) {
  struct row {
    const char* what;
    bool write;  // the same bytes written again before the unlink
    bool grow;   // a byte added
    bool unlink;
    bool changed;
  };
  const row rows[] = {
      {"unlinked", false, false, true, false},
      {"written, then unlinked", true, false, true, true},
      {"grown, then unlinked", false, true, true, true},
      {"kept its link", false, false, false, true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    temp_dir dir;
    const std::string path = dir / "name";
    write_text(path, "the content");
    const base::unique_fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat before{};
    ASSERT_EQ(::fstat(fd.get(), &before), 0);
    // The times it had before the other host's unlink moved them.
    before.st_mtim.tv_sec -= 10;
    before.st_ctim.tv_sec -= 10;
    const server::change_watch watch(fd.get(), before);
    if (r.write) {
      ASSERT_EQ(::pwrite(fd.get(), "the", 3, 0), 3);
    }
    if (r.grow) {
      ASSERT_EQ(::pwrite(fd.get(), "!", 1, 11), 1);
    }
    if (r.unlink) {
      ASSERT_EQ(::unlink(path.c_str()), 0);
    }
    EXPECT_EQ(watch.changed(), r.changed);
  }
}

// Uploads of a declared size that start together into a file system with room for one:
// the one gets its room before its stream starts, the other is refused at once with
// "no space", nothing of it left; once the first is stored, its room is its file's.
TEST(SharedTree, UploadsOfADeclaredSizeEachHaveTheirRoomOrAreRefusedAtOnce) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  temp_dir dir;
  const std::string tree = dir / "tree";
  fs::create_directory(tree);
  const small_tmpfs small(tree, "1m");
  if (!small.ok()) GTEST_SKIP() << "no tmpfs to be mounted";
  const server::server_context server{
      {"15001", "passwd"}, {base::unique_fd(::open(tree.c_str(), O_RDONLY | O_DIRECTORY)), {}}};
  const std::uint64_t size = small.free_bytes() * 3 / 5;
  const server::declared_upload declared{size, false};
  server::upload_target first = server::open_for_upload(server, "first", "alice", declared);
  ASSERT_EQ(first.status, server::target_status::ready);
  server::upload_target second = server::open_for_upload(server, "second", "alice", declared);
  ASSERT_EQ(second.status, server::target_status::turned_away);
  EXPECT_EQ(server::reason_code_of(second.turned), protocol::reason_code::no_space);
  // The first writes all it declared into the room it holds.
  const std::string content(size, 'x');
  ASSERT_EQ(::write(first.file->fd(), content.data(), content.size()),
            static_cast<ssize_t>(content.size()));
  ASSERT_TRUE(first.file->commit());
  EXPECT_EQ(fs::file_size(tree + "/first"), size);
  EXPECT_FALSE(fs::exists(tree + "/second"));
  std::size_t entries = 0;
  for (const auto& entry : fs::directory_iterator(tree)) entries += entry.path().filename() != "first";
  EXPECT_EQ(entries, 0U) << "a temporary file was left";
}

// A resumed upload whose kept part a session on another host still holds: that host's
// close tells no inotify here, but its lock goes all the same (here it is let go without a
// close, as a close elsewhere looks from here). The resume sees it go, well before its
// wait is up, and goes on from what is kept.
TEST(SharedTree, AResumeSeesAHolderElsewhereLetGo) {
  temp_dir dir;
  server::server_context server = served(dir);
  server.config.upload_resume_timeout = 3600;
  const server::declared_upload declared{200000, true};
  {
    server::upload_target cut = server::open_for_upload(server, "big", "alice", declared);
    ASSERT_EQ(cut.status, server::target_status::ready);
    ASSERT_EQ(::write(cut.file->fd(), std::string(100000, 'k').data(), 100000), 100000);
    ASSERT_TRUE(cut.file->keep());
  }
  const base::unique_fd holder(
      ::open((dir / server::kept_upload_name("alice", "big")).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(holder);
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  const std::string trace_path = dir / "trace";
  const base::unique_fd trace(::open(trace_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  server::set_trace_fd(trace.get());
  std::optional<server::upload_target> resumed;
  std::thread resume([&] { resumed.emplace(server::open_for_upload(server, "big", "alice", declared)); });
  const bool waits = wait_for_text(trace_path, "is held by another session - waiting up to 5000 ms");
  ::flock(holder.get(), LOCK_UN);
  resume.join();
  server::set_trace_fd(-1);
  ASSERT_TRUE(waits) << read_text(trace_path);
  ASSERT_EQ(resumed->status, server::target_status::ready);
  // Seen go, not given up at the end of the wait (which starts from the first byte).
  EXPECT_EQ(resumed->start, 100000U);
}

}  // namespace

}  // namespace fsrv::test
