// Resumed and verified transfers with the real programs, plain and over TLS: a download
// goes on from the part an earlier one left, whatever the cut (before the first byte,
// midway, before the last byte, after it), and starts again when the part is past the
// server's file or of another one, never as a mix; a cut that a scripted server makes
// leaves a part that the real server then continues; a cut upload goes on from what the
// server kept; every resumed transfer is verified, and the file that arrives is the
// server's, byte for byte.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/progress.h"
#include "protocol/extended.h"
#include "support/certs.h"
#include "support/extended_peer.h"
#include "support/fake_services.h"
#include "support/file_service.h"
#include "support/harness.h"
#include "support/mounts.h"
#include "support/process_faults.h"
#include "support/script_client.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

constexpr std::string_view passwd = "alice secret s\n";

enum class transport { plain, tls };

std::int64_t mtime_ns_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A part as the client leaves it: the bytes, and (unless origin is empty) the extended
// attribute that says where it came from.
void make_part(const std::string& path, std::string_view bytes, const std::string& origin) {
  write_text(path, bytes);
  ::chmod(path.c_str(), 0600);
  if (!origin.empty()) {
    ASSERT_EQ(::setxattr(path.c_str(), "user.fsrv.origin", origin.data(), origin.size(), 0), 0);
  }
}

std::string origin_of(std::uint64_t size, std::int64_t mtime_ns) {
  return std::to_string(size) + " " + std::to_string(mtime_ns);
}

// Whether the summary line of a transfer says it moved bytes ("get big: 1.5 MiB in ..."):
// for a resumed download, the bytes after the part.
bool summary_says(const std::string& err, const std::string& label, std::uint64_t bytes) {
  const std::string line = client::summary_text(bytes, 0);
  return err.find(label + ": " + line.substr(0, line.find(" in ")) + " in ") != std::string::npos;
}

class Resumed : public testing::TestWithParam<transport> {
 protected:
  void SetUp() override {
    if (tls()) {
      ASSERT_TRUE(pki.ok() && pki.issue("server", "127.0.0.1"));
    }
  }
  bool tls() const { return GetParam() == transport::tls; }
  std::string config(std::string_view more = {}) const {
    std::string c = "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n";
    if (tls()) c += pki.settings("server");
    return c + std::string(more);
  }
  // The client's options that reach the server, the address, then args.
  std::vector<std::string> command(const std::vector<std::string>& args) const {
    std::vector<std::string> all = {"--port=15001"};
    if (tls()) all.insert(all.end(), {"--cacert", pki.ca()});
    all.push_back("127.0.0.1");
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }
  protocol::connection connect() const {
    if (!tls()) return protocol::connection(connect_loopback(15001));
    std::string reason;
    std::optional<protocol::connection> conn = tls_connect(pki.ca(), reason);
    EXPECT_TRUE(conn) << reason;
    return conn ? std::move(*conn) : protocol::connection();
  }

  temp_dir keys;
  test_pki pki{keys};
};

// One download from a part that an earlier download left: the part's bytes and what it
// says of itself, whether it is continued, and how many bytes the download then moves.
struct part_row {
  const char* label;
  std::string part;    // nullopt-like: "" with no origin and no file is "no part"
  bool has_part;
  std::string origin;  // empty: the part does not say
  bool resume;         // --resume
  std::uint64_t moved;
};

// Whatever part the download finds, the file that arrives is the server's whole, and no
// part is left: continued from its size when it came from that very file (at every cut:
// before the first byte, after it, midway, before the last byte, after the last one),
// else (past the file's end, of another file, saying nothing, or not asked to go on) the
// whole file again.
TEST_P(Resumed, ADownloadGoesOnFromItsPartOrStartsAgainNeverAMix) {
  running_server server(passwd, 15001, config());
  const std::string content = plain_content(3 * 1024 * 1024 + 7, 21) + std::string(marker_bytes);
  const std::uint64_t size = content.size();
  write_text(server.served("big"), content);
  const std::string same = origin_of(size, mtime_ns_of(server.served("big")));
  const std::string other = origin_of(size, mtime_ns_of(server.served("big")) - 1000);
  const std::vector<part_row> rows = {
      {"no part", "", false, "", true, size},
      {"cut before the first byte", "", true, same, true, size},
      {"cut after the first byte", content.substr(0, 1), true, same, true, size - 1},
      {"cut midway", content.substr(0, size / 2), true, same, true, size - size / 2},
      {"cut before the last byte", content.substr(0, size - 1), true, same, true, 1},
      {"cut after the last byte", content, true, same, true, 0},
      {"a part past the end", content + "more", true, same, true, size},
      {"a part of another file", content.substr(0, size / 2), true, other, true, size},
      {"a part that does not say", content.substr(0, size / 2), true, "", true, size},
      {"not asked to go on", content.substr(0, size / 2), true, same, false, size},
  };
  for (const part_row& r : rows) {
    SCOPED_TRACE(r.label);
    script_client client;
    if (r.has_part) make_part(client.local("big.part"), r.part, r.origin);
    std::vector<std::string> args = {"get", "big"};
    if (r.resume) args.insert(args.begin(), "--resume");
    const run_outcome o = client.run(command(args));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_text(client.local("big")) == content);
    EXPECT_FALSE(fs::exists(client.local("big.part")));
    EXPECT_TRUE(summary_says(o.err, "get big", r.moved)) << o.err;
  }
}

// A cut that a server makes midway (this one scripted: the header, then part of the
// content, then the connection closes) leaves the part with the header's size and time;
// another server, the real one, serving that very file, then continues it from there,
// verified whole.
TEST_P(Resumed, APartLeftByACutIsContinuedByTheNextServer) {
  const std::string content = plain_content(1024 * 1024 + 3, 22);
  const std::int64_t mtime_ns = 1'700'000'000'123'456'789;
  const std::size_t cut = 300000;
  script_client client;
  if (!tls()) {
    // Only the plain transport: the scripted server speaks no TLS.
    fake_service service([&](peer& p) {
      accept_extended_login(p);
      p.take(file_request('r', "big").size() + protocol::read_params_size);
      const auto h = protocol::build_file_header({content.size(), mtime_ns, 0});
      p.send(std::string(suc_reply) + std::string(h.data(), h.size()) + content.substr(0, cut));
    });
    const run_outcome o = client.run({"--port=15001", "127.0.0.1", "get", "big"});
    service.join();
    EXPECT_EQ(o.status, 7) << o.err;
    EXPECT_TRUE(read_text(client.local("big.part")) == content.substr(0, cut));
    char origin[64] = {};
    ASSERT_GT(::getxattr(client.local("big.part").c_str(), "user.fsrv.origin", origin,
                         sizeof origin - 1),
              0);
    EXPECT_EQ(std::string(origin), origin_of(content.size(), mtime_ns));
    EXPECT_FALSE(fs::exists(client.local("big")));
  } else {
    make_part(client.local("big.part"), content.substr(0, cut), origin_of(content.size(), mtime_ns));
  }
  running_server server(passwd, 15001, config());
  write_text(server.served("big"), content);
  const timespec times[2] = {{mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000},
                             {mtime_ns / 1'000'000'000, mtime_ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("big").c_str(), times, 0), 0);
  const run_outcome o = client.run(command({"--resume", "get", "big"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(read_text(client.local("big")) == content);
  EXPECT_FALSE(fs::exists(client.local("big.part")));
  EXPECT_TRUE(summary_says(o.err, "get big", content.size() - cut)) << o.err;
}

// A verified download and a verified upload with the real server arrive byte-exact, each
// checked against the other side's SHA-256 digest of the whole file.
TEST_P(Resumed, VerifiedTransfersArriveWhole) {
  running_server server(passwd, 15001, config());
  const std::string down = plain_content(5 * 1024 * 1024 + 1, 23) + std::string(marker_bytes);
  const std::string up = plain_content(2 * 1024 * 1024 + 9, 24);
  write_text(server.served("down"), down);
  script_client client;
  write_text(client.local("up"), up);
  const run_outcome o = client.run(command({"--verify", "get", "down", "put", "up"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(read_text(client.local("down")) == down);
  EXPECT_TRUE(read_text(server.served("up")) == up);
  EXPECT_TRUE(temporary_files(server.served("")).empty());
}

// With UPLOAD_RESUME_TIMEOUT set, a cut upload (this one cut midway by a client of the
// test's) goes on with put --resume from what the server kept, verified whole; without
// --resume it starts from the first byte.
TEST_P(Resumed, AnUploadGoesOnFromWhatTheServerKept) {
  running_server server(passwd, 15001, config("UPLOAD_RESUME_TIMEOUT=3600\n"));
  const std::string content = plain_content(2 * 1024 * 1024 + 5, 25);
  const std::size_t cut = 700000;
  script_client client;
  write_text(client.local("up"), content);
  const struct {
    const char* name;
    bool resume;
    std::uint64_t moved;
  } rows[] = {{"resumed", true, content.size() - cut}, {"again", false, content.size()}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      extended_peer p(connect());
      ASSERT_TRUE(p.log_in("alice", "secret"));
      std::uint64_t start = 1;
      ASSERT_TRUE(p.request_upload(r.name, {content.size(), true, false}, start).ok);
      ASSERT_TRUE(p.send(std::string_view(content).substr(0, cut)));
    }
    ASSERT_TRUE(wait_for_text(server.trace_path(), "\nUpload of "s + r.name + " cut at " +
                                                       std::to_string(cut)));
    std::vector<std::string> args = {"put", "up", r.name};
    if (r.resume) args.insert(args.begin(), "--resume");
    const run_outcome o = client.run(command(args));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_text(server.served(r.name)) == content);
    EXPECT_TRUE(summary_says(o.err, "put up", r.moved)) << o.err;
    EXPECT_TRUE(temporary_files(server.served("")).empty());
  }
}

// A part that is not the user's own (another user's, one with another link elsewhere,
// one the group or others may use: planted in a shared directory, it would have the
// download written into a file of theirs) is no part: it is never written, nor removed,
// and the download starts afresh, whole, without it.
TEST_P(Resumed, APartThatIsNotTheUsersOwnIsLeftAloneAndTheDownloadStartsAfresh) {
  running_server server(passwd, 15001, config());
  const std::string content = plain_content(1024 * 1024 + 11, 26);
  write_text(server.served("big"), content);
  const std::string same = origin_of(content.size(), mtime_ns_of(server.served("big")));
  struct planted_case {
    const char* label;
    void (*plant)(const std::string& part);
  };
  const planted_case cases[] = {
      {"another user's", [](const std::string& part) { ASSERT_EQ(::chown(part.c_str(), 12345, 12345), 0); }},
      {"open to others", [](const std::string& part) { ASSERT_EQ(::chmod(part.c_str(), 0606), 0); }},
      {"open to the group", [](const std::string& part) { ASSERT_EQ(::chmod(part.c_str(), 0660), 0); }},
      {"linked elsewhere too",
       [](const std::string& part) { ASSERT_EQ(::link(part.c_str(), (part + "-elsewhere").c_str()), 0); }},
  };
  for (const planted_case& c : cases) {
    SCOPED_TRACE(c.label);
    script_client client;
    const std::string part = client.local("big.part");
    make_part(part, content.substr(0, content.size() / 2), same);
    c.plant(part);
    struct stat before{};
    ASSERT_EQ(::stat(part.c_str(), &before), 0);
    const run_outcome o = client.run(command({"--resume", "get", "big"}));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(read_text(client.local("big")) == content);
    EXPECT_TRUE(summary_says(o.err, "get big", content.size())) << o.err;
    struct stat after{};
    ASSERT_EQ(::stat(part.c_str(), &after), 0) << "the planted part was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_nlink, before.st_nlink);
    EXPECT_TRUE(read_text(part) == content.substr(0, content.size() / 2));
  }
}

// A continued download that runs out of room (a full disk, here a small tmpfs) keeps its
// part as it was before this run, and gives back the room this run took: the next
// download, once there is room, continues from there.
TEST_P(Resumed, APartThatCannotGrowIsCutBackToWhereThisRunStartedAndKept) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  running_server server(passwd, 15001, config());
  const std::string content = plain_content(3 * 1024 * 1024 + 1, 27);
  write_text(server.served("big"), content);
  const std::string same = origin_of(content.size(), mtime_ns_of(server.served("big")));
  script_client client;
  const small_tmpfs small(client.cwd(), "1m");
  ASSERT_TRUE(small.ok());
  const std::string part = client.local("big.part");
  const std::size_t held = 300000;
  make_part(part, content.substr(0, held), same);
  const std::uint64_t room = small.free_bytes();
  const run_outcome o = client.run(command({"--resume", "get", "big"}));
  EXPECT_EQ(o.status, 6) << o.err;
  EXPECT_TRUE(o.err.find("No space left on device") != std::string::npos) << o.err;
  ASSERT_TRUE(fs::exists(part)) << "the part was removed";
  EXPECT_TRUE(read_text(part) == content.substr(0, held));
  char origin[64] = {};
  ASSERT_GT(::getxattr(part.c_str(), "user.fsrv.origin", origin, sizeof origin - 1), 0);
  EXPECT_EQ(std::string(origin), same);
  EXPECT_GE(small.free_bytes(), room);
  EXPECT_FALSE(fs::exists(client.local("big")));
}

// A part that has arrived whole but cannot take its place (here its permission bits
// cannot be set, as on a file system that refuses them) says which call failed, and
// stays.
TEST_P(Resumed, APartThatCannotTakeItsPlaceNamesTheCallThatFailed) {
  running_server server(passwd, 15001, config());
  const std::string content = plain_content(100000, 28);
  write_text(server.served("big"), content);
  script_client client;
  const run_outcome o = client.run(command({"get", "big"}), {}, {},
                                   [] { return fail_system_call(SYS_fchmod, EPERM); });
  if (o.status == 127) GTEST_SKIP() << "no seccomp filter to be had";
  EXPECT_EQ(o.status, 6) << o.err;
  EXPECT_EQ(o.err, "fsrv-client: get big: fchmod: Operation not permitted\n");
  EXPECT_TRUE(read_text(client.local("big.part")) == content);
  EXPECT_FALSE(fs::exists(client.local("big")));
}

// Where the served tree keeps no user extended attributes (a ramfs here), no cut upload
// can be kept: the server says so at start, with what it turns off, and a put --resume
// that the server cannot honour starts from the first byte with one line that says so,
// in a run of commands without -v too.
TEST_P(Resumed, WithoutExtendedAttributesTheServerAndTheClientSayNothingIsKept) {
  temp_dir dir;
  fs::create_directories(dir / "served");
  const mounted_over ram(dir / "served", "ramfs");
  if (!ram.ok()) GTEST_SKIP() << "no mount namespace to be had";
  write_text(dir / "served/config", config("UPLOAD_RESUME_TIMEOUT=3600\nMAX_CLIENTS=4\n"));
  write_text(dir / "served/passwd", passwd);
  child_process server({server_binary()}, dir / "served", dir / "trace.log", dir / "stderr.log");
  ASSERT_TRUE(wait_for_text(dir / "trace.log", "Waiting for a new conection....\n", server));
  EXPECT_EQ(read_text(dir / "stderr.log"),
            "Warning: UPLOAD_RESUME_TIMEOUT does nothing: the served directory keeps no user "
            "extended attributes (Operation not supported), so no cut upload is kept and every "
            "upload starts from its first byte\n");
  const std::string content = plain_content(300000, 26);
  {
    extended_peer p(connect());
    ASSERT_TRUE(p.log_in("alice", "secret"));
    std::uint64_t start = 1;
    ASSERT_TRUE(p.request_upload("up", {content.size(), true, false}, start).ok);
    ASSERT_TRUE(p.send(std::string_view(content).substr(0, 1000)));
  }
  ASSERT_TRUE(wait_for_text(dir / "trace.log", "\nUpload of up discarded"));
  script_client client;
  write_text(client.local("up"), content);
  const run_outcome o = client.run(command({"--resume", "put", "up"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("Nothing of up is kept on the server to continue - the upload starts "
                       "from its first byte\n"),
            std::string::npos)
      << o.err;
  EXPECT_TRUE(summary_says(o.err, "put up", content.size())) << o.err;
  EXPECT_TRUE(read_text(dir / "served/up") == content);
  EXPECT_TRUE(wait_for_text(dir / "trace.log",
                            "\nUpload of up cannot be resumed nor kept here - it starts from byte 0\n"));
}

INSTANTIATE_TEST_SUITE_P(Transport, Resumed, testing::Values(transport::plain, transport::tls),
                         [](const auto& info) {
                           return std::string(info.param == transport::tls ? "TLS" : "Plain");
                         });

}  // namespace

}  // namespace fsrv::test
