#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <filesystem>
#include <functional>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/connection.h"
#include "server/listing.h"
#include "server/served_files.h"
#include "support/captured_trace.h"
#include "support/file_service.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using namespace std::string_literals;

// The names of a directory in the order it yields them.
std::vector<std::string> names_in(const std::string& path) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (!dir) return names;
  while (const dirent* e = ::readdir(dir)) names.emplace_back(e->d_name);
  ::closedir(dir);
  return names;
}

std::string joined(const std::vector<std::string>& names) {
  std::string all;
  for (const std::string& n : names) all += n + "\n";
  return all;
}

// The pieces as the rule makes them: a name joins the piece while the piece, the name,
// its newline and a NUL fit in 49 bytes; otherwise the piece goes out first (even empty).
std::vector<std::string> expected_pieces(const std::vector<std::string>& names) {
  std::vector<std::string> pieces(1);
  for (const std::string& n : names) {
    if (n.size() + pieces.back().size() + 2 > 49) pieces.emplace_back();
    pieces.back() += n + "\n";
  }
  return pieces;
}

// A listing sent over a packet socket, so that every send call is one record.
struct captured_listing {
  std::vector<std::string> records;
  std::string trace;
};

captured_listing list_over_packets(int dir_fd) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) return {};
  protocol::connection conn{base::unique_fd(fds[0])};
  const base::unique_fd peer(fds[1]);
  captured_listing out;
  {
    captured_trace trace;
    server::list_dir(conn, dir_fd);
    out.trace = trace.text();
  }
  char record[4096];
  for (ssize_t n; (n = ::recv(peer.get(), record, sizeof record, MSG_DONTWAIT)) >= 0;)
    out.records.emplace_back(record, static_cast<std::size_t>(n));
  return out;
}

struct listing_case {
  std::string label;
  std::vector<std::string> names;  // created in the directory, besides "." and ".."
};

TEST(ListDir, PiecesTracesAndSendsFollowThePieceRule) {
  std::vector<listing_case> cases = {
      {"only . and ..", {}},
      {"names that fill pieces to 48 bytes", {}},
      {"long names", {std::string(46, 'a'), std::string(47, 'b'), std::string(48, 'c'),
                      std::string(49, 'd'), std::string(100, 'e'), std::string(255, 'f'), "x"}},
      {"names with < and marker bytes", {"<EOF>", "<", "a<EOF", "<EOC>", "<SUC>", "x<"}},
  };
  for (char c = 'g'; c < 'm'; ++c) cases[1].names.push_back(std::string(23, c));  // 24 bytes each
  for (const listing_case& c : cases) {
    SCOPED_TRACE(c.label);
    temp_dir dir;
    for (const std::string& n : c.names) write_text(dir / n, "");
    const std::vector<std::string> names = names_in(dir.path());
    const std::vector<std::string> pieces = expected_pieces(names);
    std::string trace = "Directory Listing....\nDIR/FILE NAME \t TYPE\n";
    std::vector<std::string> records;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      trace += (i + 1 < pieces.size() ? "Packet ----->" : "Last Packet") + pieces[i];
      if (!pieces[i].empty()) records.push_back(pieces[i]);  // an empty piece sends nothing
    }
    trace += "\n";
    records.emplace_back(marker_bytes);

    const base::unique_fd fd(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const captured_listing got = list_over_packets(fd.get());
    EXPECT_EQ(got.trace, trace);
    EXPECT_EQ(got.records, records);
    // Whatever order the directory yields, this fixture reaches the 48-byte edge.
    if (c.label.starts_with("names that fill")) {
      EXPECT_TRUE(std::any_of(pieces.begin(), pieces.end(),
                              [](const std::string& p) { return p.size() == 48; }));
    }
  }
}

TEST(ListDir, ADirectoryThatCannotBeOpenedGivesTheMarkerAlone) {
  temp_dir dir;
  write_text(dir / "file", "");
  const base::unique_fd not_a_directory(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  const captured_listing got = list_over_packets(not_a_directory.get());
  EXPECT_EQ(got.records, std::vector<std::string>{std::string(marker_bytes)});
  EXPECT_EQ(got.trace, "\nCannot list the working directory - openat: Not a directory\n");
}

TEST(Listing, OverTheWireTheStreamIsEveryNameThenTheMarker) {
  running_server server(file_service_passwd);
  for (const std::string& n : {"<EOF>"s, "a<"s, "<E"s, std::string(48, 'l'), std::string(200, 'm'),
                               ".hidden"s, "plain.txt"s, ".part-0123456789ab"s, ".a.part-0123456789a"s})
    write_text(server.served(n), "");
  std::vector<std::string> names = names_in(server.served(""));
  // An upload's temporary file is never listed.
  write_text(server.served(".a.part-0123456789ab"), "half an upload");
  base::unique_fd conn = logged_in(server);
  const std::string expected = stream_of(joined(names));
  for (int round = 0; round < 2; ++round) {  // the second shows the first left nothing behind
    ASSERT_TRUE(send_bytes(conn.get(), list_request));
    EXPECT_EQ(recv_exact(conn.get(), expected.size()), expected);
  }
  EXPECT_TRUE(nothing_arrives(conn.get()));
}

TEST(Listing, NotLoggedInOrMalformedGetsErr) {
  running_server server(file_service_passwd);
  {
    base::unique_fd conn = server.connect();
    expect_refusals(server, conn.get(),
                    {{"not logged in", std::string(list_request),
                      "First you need to get authenticated....\n"}});
    ASSERT_TRUE(send_bytes(conn.get(), quit_request));
    EXPECT_TRUE(peer_closed(conn.get()));
  }
  std::vector<refusal_case> malformed;
  // Each ends with "<EOC>" and its NUL, where the request ends.
  for (const std::string& request :
       {"l<EOC> <EOC>\0"s, "l\0<EOC>\0"s, "l <EOC>\0"s, "l<EOC<EOC>\0"s, "l<EOC>x<EOC>\0"s})
    malformed.push_back({request, request, "Invalid Command Sequence....\n"});
  base::unique_fd conn = logged_in(server);
  expect_refusals(server, conn.get(), malformed);
  // Without its NUL the request is served as it stands; the NUL that comes later is a
  // request of its own, which gets no reply.
  ASSERT_TRUE(send_bytes(conn.get(), "l<EOC>"));
  EXPECT_EQ(recv_until(conn.get(), marker_bytes).substr(0, 6), suc_reply);
  ASSERT_TRUE(send_bytes(conn.get(), "\0"s));
  // Until it is taken, a request sent now would come in the same receive and be part of it.
  ASSERT_TRUE(wait_for_text(server.trace_path(), "Message recieved: \n"));
  ASSERT_TRUE(send_bytes(conn.get(), list_request));
  EXPECT_EQ(recv_until(conn.get(), marker_bytes).substr(0, 6), suc_reply);
  EXPECT_TRUE(nothing_arrives(conn.get()));
}

// From now on the process is killed at its first call that looks at a file: stat and
// its kin, however they are reached.
bool forbid_looking_at_files() {
  const long calls[] = {
    SYS_newfstatat, SYS_statx, SYS_fstat,
#ifdef SYS_stat
    SYS_stat, SYS_lstat,
#endif
  };
  std::vector<sock_filter> program{BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr))};
  for (std::size_t i = 0; i < std::size(calls); ++i) {
    // Past the checks left and the allow: to the kill.
    const auto to_kill = static_cast<unsigned char>(std::size(calls) - i);
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(calls[i]), to_kill, 0));
  }
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS));
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// The names alone, the protected files left out, take no look at any file of the
// directory: a listing of them lists every name in a process that would be killed at its
// first stat. The listing with details, in the same process, is: the check catches a look.
TEST(ServedListing, NamesAloneLookAtNoFile) {
  temp_dir dir;
  for (const char* name : {"a", "b", "passwd"}) write_text(dir / name, name);
  std::filesystem::create_directory(dir / "sub");
  struct row {
    const char* label;
    std::function<int(server::served_listing&, const server::protected_files&,
                      const std::function<bool(std::string_view)>&)>
        list;
    int status;
  };
  const row rows[] = {
      {"names alone",
       [](server::served_listing& l, const server::protected_files& never,
          const std::function<bool(std::string_view)>& take) { return l.for_each_served_name(never, take); },
       0},
      {"details",
       [](server::served_listing& l, const server::protected_files& never,
          const std::function<bool(std::string_view)>& take) {
         return l.for_each_file(never, [&](const server::listed_file& f) { return take(f.name); });
       },
       128 + SIGSYS},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    temp_dir out;
    child_process child(
        [&] {
          server::server_context server;
          server.tree.root.reset(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
          struct stat st{};
          if (!server.tree.root || ::stat((dir / "passwd").c_str(), &st) != 0) return 2;
          server.tree.protected_files.push_back({st.st_dev, st.st_ino});
          server::served_listing listing(server.tree.root.get());
          const server::protected_files never(server);
          if (!forbid_looking_at_files()) return 3;
          const int error = r.list(listing, never, [](std::string_view name) {
            const std::string line = std::string(name) + "\n";
            return ::write(STDOUT_FILENO, line.data(), line.size()) == static_cast<ssize_t>(line.size());
          });
          return error == 0 ? 0 : 4;
        },
        dir.path().string(), out / "names", out / "err");
    EXPECT_EQ(child.wait_exit(10000ms), r.status);
    if (r.status == 0) {
      std::vector<std::string> names;
      std::string text = read_text(out / "names");
      for (std::size_t end; (end = text.find('\n')) != std::string::npos; text.erase(0, end + 1))
        names.push_back(text.substr(0, end));
      std::sort(names.begin(), names.end());
      EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b", "sub"}));
    }
  }
}

}  // namespace

}  // namespace fsrv::test
