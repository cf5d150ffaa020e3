// The server's side of the extended protocol, end to end with the real server, plain and
// over TLS: the negotiation at login (and the plain protocol, byte for byte, wherever it
// is not agreed), content that holds the end marker, every refusal with its reason, the
// size checks of an upload before a byte of it moves, a disk that fills during an upload,
// the listing's types, sizes and times, empty and large files, resumed downloads, a file
// that changes while it is sent, and parameter blocks that are malformed or do not come.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/net.h"
#include "protocol/extended.h"
#include "protocol/stream.h"
#include "support/certs.h"
#include "support/extended_peer.h"
#include "support/file_service.h"
#include "support/harness.h"
#include "support/mounts.h"
#include "support/process_faults.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using protocol::reason_code;

enum class transport { plain, tls };

protocol::read_params from_offset(std::uint64_t offset) {
  protocol::read_params p;
  p.offset = offset;
  return p;
}

protocol::read_params expecting(std::uint64_t size, std::int64_t mtime_ns) {
  protocol::read_params p;
  p.expect_size = size;
  p.expect_mtime_ns = mtime_ns;
  return p;
}

std::int64_t mtime_ns_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

std::string read_block(const protocol::read_params& p) {
  const std::array<char, protocol::read_params_size> b = protocol::build_read_params(p);
  return {b.data(), b.size()};
}

std::string write_block(const protocol::write_params& p) {
  const std::array<char, protocol::write_params_size> b = protocol::build_write_params(p);
  return {b.data(), b.size()};
}

// A block whose flags byte (its last) is flags.
std::string with_flags(std::string block, char flags) {
  block.back() = flags;
  return block;
}

std::size_t count_of(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The rest of a plain stream, up to its end marker.
std::string plain_stream(extended_peer& p) {
  std::string got;
  const protocol::stream_result r = protocol::receive_stream(p.conn(), [&](const char* d, std::size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_TRUE(r.complete());
  return got;
}

class ExtendedSession : public testing::TestWithParam<transport> {
 protected:
  void SetUp() override {
    if (!tls()) return;
    pki.emplace(keys);
    ASSERT_TRUE(pki->ok() && pki->issue("server", "127.0.0.1")) << read_text(keys / "openssl.err");
  }
  bool tls() const { return GetParam() == transport::tls; }

  // The server's configuration: the base settings, TLS when the transport is, and extra.
  std::string config(std::string_view extra = {}) const {
    std::string c = "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n";
    if (tls()) c += pki->settings("server");
    return c + std::string(extra);
  }

  protocol::connection connect() {
    if (!tls()) {
      protocol::connection conn(connect_loopback(15001));
      if (conn.open()) static_cast<void>(base::tune_connection(conn.fd()));
      return conn;
    }
    std::string reason;
    std::optional<protocol::connection> conn = tls_connect(pki->ca(), reason);
    EXPECT_TRUE(conn) << reason;
    return conn ? std::move(*conn) : protocol::connection();
  }

  extended_peer peer() { return extended_peer(connect()); }

  extended_peer logged_in_peer(std::string_view user = "alice", std::string_view password = "secret") {
    extended_peer p = peer();
    EXPECT_TRUE(p.log_in(user, password));
    return p;
  }

  // The session is still in step: "a" (holding "a") downloads whole.
  static void expect_in_step(extended_peer& p) {
    const ext_download d = p.download("a");
    EXPECT_TRUE(d.answer.ok && d.trailer.ok) << d.answer.raw;
    EXPECT_EQ(d.content, "a");
  }

  temp_dir keys;
  std::optional<test_pki> pki;
};

TEST_P(ExtendedSession, IsAgreedOnlyWhenOfferedAndTurnedOn) {
  struct row {
    const char* label;
    std::string extra_config;
    bool offer;
    std::string_view answer;  // to the 'u'
  };
  const row rows[] = {
      {"offered", "", true, protocol::token_ext},
      {"offered, turned on", "EXTENSIONS=1\n", true, protocol::token_ext},
      {"offered, turned off", "EXTENSIONS=0\n", true, suc_reply},
      {"not offered", "", false, suc_reply},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    running_server server(file_service_passwd, 15001, config(r.extra_config));
    write_text(server.served("a"), "a");
    write_text(server.served("m"), "x<EOF>\0y"s);
    extended_peer p = peer();
    const ext_status user = p.user("alice", r.offer);
    EXPECT_EQ(user.raw, r.answer);
    ASSERT_EQ(p.password("secret").raw, suc_reply);
    const bool extended = r.answer == protocol::token_ext;
    EXPECT_EQ(count_of(server.trace(), "Extended protocol with 127.0.0.1\n"), extended ? 1 : 0)
        << server.trace();
    if (extended) {
      const ext_download d = p.download("m");
      EXPECT_TRUE(d.answer.ok && d.trailer.ok);
      EXPECT_EQ(d.content, "x<EOF>\0y"s);
      continue;
    }
    // The plain protocol, byte for byte: a download, one refused for its marker, an 'r'
    // whose extended parameters are read as a request of a letter that has no handler.
    ASSERT_TRUE(p.send(file_request('r', "a")));
    EXPECT_EQ(p.take(13), stream_of("a"));
    ASSERT_TRUE(p.send(file_request('r', "m")));
    EXPECT_EQ(p.take(6), err_reply);
    ASSERT_TRUE(p.send(file_request('r', "a") + read_block({})));
    EXPECT_EQ(p.take(13), stream_of("a"));
    ASSERT_TRUE(p.send(list_request));
    EXPECT_EQ(p.take(6), suc_reply);
    EXPECT_NE(plain_stream(p).find("\na\n"), std::string::npos);
  }
}

TEST_P(ExtendedSession, StaysExtendedForTheSessionAndARefusedFirstUserIsPlain) {
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("a"), "a");
  extended_peer p = peer();
  // Refused before it is agreed: the plain "<ERR>", nothing after it (or the acceptance
  // would not come next).
  const ext_status too_long = p.user(std::string(30, 'u'));
  EXPECT_EQ(too_long.raw, err_reply);
  EXPECT_TRUE(p.user("alice").ok);
  const ext_status wrong = p.password("wrong");
  EXPECT_TRUE(wrong.refused(reason_code::login_failed)) << wrong.raw;
  EXPECT_EQ(wrong.refusal.text, "wrong user name or password");
  // Agreed for the rest of the session, offered again or not.
  EXPECT_TRUE(p.user("alice", false).ok);
  EXPECT_TRUE(p.password("secret").ok);
  expect_in_step(p);
  EXPECT_EQ(count_of(server.trace(), "Extended protocol with 127.0.0.1\n"), 1u) << server.trace();
}

TEST_P(ExtendedSession, ContentThatHoldsTheMarkerCrossesByteExact) {
  std::vector<named_content> table = awkward_contents();
  const std::string marker(marker_bytes);
  table.push_back({"marker", marker});
  table.push_back({"marker_inside", "before" + marker + "after"});
  table.push_back({"markers", marker + marker + "<EOF" + marker});
  std::string big = plain_content(5 << 20, 9);
  for (std::size_t at = 0; at < big.size(); at += 700 * 1024) big.replace(at, marker.size(), marker);
  table.push_back({"big_marked", big});
  running_server server(file_service_passwd, 15001, config());
  extended_peer p = logged_in_peer();
  for (const named_content& c : table) {
    SCOPED_TRACE(c.name);
    const ext_upload u = p.upload("up_" + c.name, c.bytes);
    ASSERT_TRUE(u.answer.ok && u.stored.ok) << u.answer.raw << u.stored.raw;
    EXPECT_EQ(u.start, 0u);
    EXPECT_TRUE(read_text(server.served("up_" + c.name)) == c.bytes);
    const ext_download d = p.download("up_" + c.name);
    ASSERT_TRUE(d.answer.ok && d.trailer.ok);
    EXPECT_EQ(d.header.size, c.bytes.size());
    EXPECT_EQ(d.header.offset, 0u);
    EXPECT_EQ(d.header.mtime_ns, mtime_ns_of(server.served("up_" + c.name)));
    EXPECT_TRUE(d.content == c.bytes) << d.content.size();
  }
  // Neither side looked for the marker: no trace of a marker found.
  EXPECT_EQ(server.trace().find("MATCH CASE"), std::string::npos);
  EXPECT_EQ(server.trace().find("FOUND CASE"), std::string::npos);
  EXPECT_TRUE(temporary_files(server.served("")).empty());
}

// One request of a session in its state, and the refusal that answers it.
struct refusal_row {
  const char* label;
  enum { offered_user, alice, bob } login;
  std::string request;  // with its parameter block
  reason_code code;
  std::string text;
  std::string trace;  // what the trace shows of it, when not empty
};

TEST_P(ExtendedSession, EveryRefusalCarriesItsReason) {
  running_server server(file_service_passwd, 15001, config("MAX_UPLOAD_SIZE=1000\n"));
  make_awkward_tree(server);
  write_text(server.served(".b.part-0123456789ab"), "half an upload");
  const protocol::read_params a_expected = expecting(1, mtime_ns_of(server.served("a")));
  const std::string r0 = read_block({});
  const std::string w1 = write_block({1, false, false});
  const std::array<char, protocol::list_params_size> list_block = protocol::build_list_params({});
  const std::string l0(list_block.data(), list_block.size());
  const std::string long_name = name29 + "n";
  const std::vector<refusal_row> rows = {
      {"not logged in: list", refusal_row::offered_user, std::string(list_request) + l0,
       reason_code::not_logged_in, "not logged in", "First you need to get authenticated....\n"},
      {"not logged in: read", refusal_row::offered_user, file_request('r', "a") + r0,
       reason_code::not_logged_in, "not logged in", ""},
      {"not logged in: write", refusal_row::offered_user, file_request('w', "x") + w1,
       reason_code::not_logged_in, "not logged in", "Only Special Users are allowed"},
      {"wrong password", refusal_row::offered_user, password_request("wrong"),
       reason_code::login_failed, "wrong user name or password", "verify_user failed...."},
      {"password too long", refusal_row::offered_user, password_request(std::string(30, 'p')),
       reason_code::login_failed, "password longer than 29 characters",
       "Password longer than 29 characters"},
      {"password after the login", refusal_row::alice, password_request("secret"),
       reason_code::bad_request, "password out of order", "Cant supply Password at this point"},
      {"user after the login", refusal_row::alice, user_request("alice"),
       reason_code::bad_request, "user name out of order", "Cant supply username at this point"},
      {"malformed list", refusal_row::alice, "lx\0"s + l0, reason_code::bad_request, "bad request",
       "Invalid Command Sequence....\n"},
      {"malformed quit", refusal_row::alice, "q<EOX>\0"s, reason_code::bad_request,
       "bad request", "Invalid Command Sequence....\n"},
      {"read without its space", refusal_row::alice, "ra\0<EOC>\0"s + r0, reason_code::bad_request,
       "bad request", "\nRefused: bad request\n"},
      {"read without <EOC>", refusal_row::alice, "r a\0<EOX>\0"s + r0,
       reason_code::bad_request, "bad request", "\nRefused: bad request\n"},
      {"write without <EOC>", refusal_row::alice, "w a\0\0"s + w1, reason_code::bad_request,
       "bad request", "\nRefused: bad request\n"},
      {"read block of unknown flags", refusal_row::alice,
       file_request('r', "a") + with_flags(r0, '\x80'), reason_code::bad_request,
       "malformed parameters", "\nRefused: malformed parameters\n"},
      {"list block of unknown flags", refusal_row::alice,
       std::string(list_request) + with_flags(l0, '\x02'), reason_code::bad_request,
       "malformed parameters", "\nRefused: malformed parameters\n"},
      {"write block of unknown flags", refusal_row::alice,
       file_request('w', "x") + with_flags(w1, '\x04'), reason_code::bad_request,
       "malformed parameters", "\nRefused: malformed parameters\n"},
      {"missing file", refusal_row::alice, file_request('r', "missing") + r0,
       reason_code::not_found, "no such file: missing",
       "Error while opening file - missing in read_file\n"},
      {"missing directory", refusal_row::alice, file_request('w', "nodir/x") + w1,
       reason_code::not_found, "no such file: nodir/x", "Error opening the file - nodir/x\n"},
      {"directory", refusal_row::alice, file_request('r', "sub") + r0, reason_code::not_regular,
       "not a regular file: sub", "Refused - sub is not a regular file\n"},
      {"FIFO", refusal_row::alice, file_request('r', "pipe") + r0, reason_code::not_regular,
       "not a regular file: pipe", ""},
      {"up and out", refusal_row::alice, file_request('r', "../outside.txt") + r0,
       reason_code::outside, "outside the served directory: ../outside.txt", ""},
      {"a link out", refusal_row::alice, file_request('r', "out") + r0, reason_code::outside,
       "outside the served directory: out", ""},
      {"write up and out", refusal_row::alice, file_request('w', "../x") + w1,
       reason_code::outside, "outside the served directory: ../x", ""},
      {"password file", refusal_row::alice, file_request('r', "passwd") + r0,
       reason_code::protected_file, "protected file: passwd", ""},
      {"configuration overwritten", refusal_row::alice, file_request('w', "config") + w1,
       reason_code::protected_file, "protected file: config", ""},
      {"plain user's upload", refusal_row::bob, file_request('w', "x") + w1,
       reason_code::not_special, "only special users may upload",
       "Only Special Users are allowed to write Files ....\n"},
      {"name over 29 characters", refusal_row::alice, file_request('r', long_name) + r0,
       reason_code::name_too_long, "name too long: " + long_name,
       "File name longer than 29 characters....\n"},
      {"control character", refusal_row::alice, file_request('w', "a\tb") + w1,
       reason_code::invalid_name, "invalid name: a\tb", "has a control character in its name"},
      {"an upload's temporary file", refusal_row::alice,
       file_request('r', ".b.part-0123456789ab") + r0, reason_code::invalid_name,
       "invalid name: .b.part-0123456789ab", "is the temporary file of an upload"},
      {"larger than MAX_UPLOAD_SIZE", refusal_row::alice,
       file_request('w', "x") + write_block({1001, false, false}), reason_code::too_large,
       "file too large: x", "is larger than MAX_UPLOAD_SIZE (1000)"},
      {"offset past the end", refusal_row::alice, file_request('r', "a") + read_block(from_offset(2)),
       reason_code::offset_past_end, "offset past the end of the file: a",
       "\nRefused - a: offset past the end of the file\n.....read_file returned error.....\n"},
      {"another size", refusal_row::alice,
       file_request('r', "a") + read_block(expecting(2, mtime_ns_of(server.served("a")))),
       reason_code::not_same_file, "not the same file: a", ""},
      {"another time", refusal_row::alice,
       file_request('r', "a") + read_block(expecting(1, mtime_ns_of(server.served("a")) + 1)),
       reason_code::not_same_file, "not the same file: a", ""},
  };
  for (const refusal_row& r : rows) {
    SCOPED_TRACE(r.label);
    extended_peer p = peer();
    ASSERT_TRUE(p.user(r.login == refusal_row::bob ? "bob" : "alice").ok);
    if (r.login != refusal_row::offered_user) {
      ASSERT_TRUE(p.password(r.login == refusal_row::bob ? "pw" : "secret").ok);
    }
    const std::size_t before = server.trace().size();
    ASSERT_TRUE(p.send(r.request));
    const ext_status got = p.read_status();
    EXPECT_TRUE(got.refused(r.code)) << got.raw << " " << static_cast<int>(got.refusal.code);
    EXPECT_EQ(got.refusal.text, r.text);
    const std::string traced = handler_trace(server, before);
    EXPECT_NE(traced.find(r.trace), std::string::npos) << traced;
    if (r.login == refusal_row::offered_user) {
      EXPECT_TRUE(p.list().answer.refused(reason_code::not_logged_in));
    } else {
      expect_in_step(p);
    }
  }
  // A download that names the file as it is is served.
  extended_peer p = logged_in_peer();
  const ext_download same = p.download("a", a_expected);
  EXPECT_TRUE(same.answer.ok && same.trailer.ok);
  EXPECT_TRUE(temporary_files(server.served("")) == std::vector<std::string>{".b.part-0123456789ab"});
}

TEST_P(ExtendedSession, DownloadsEmptyLargeAndResumedFilesWithTheirExactSize) {
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("a"), "a");
  write_text(server.served("empty"), "");
  write_text(server.served("ten"), "0123456789");
  // Sparse, past 4 GiB, so that no 32-bit count holds its size.
  const std::uint64_t large = (std::uint64_t{4} << 30) + 12345;
  write_text(server.served("large"), "");
  fs::resize_file(server.served("large"), large);
  extended_peer p = logged_in_peer();
  struct row {
    const char* name;
    protocol::read_params params;
    std::uint64_t size, offset;
    std::string content;
  };
  const row rows[] = {
      {"empty", {}, 0, 0, ""},
      {"ten", {}, 10, 0, "0123456789"},
      {"ten", from_offset(4), 10, 4, "456789"},
      {"ten", from_offset(10), 10, 10, ""},
      {"ten", expecting(10, mtime_ns_of(server.served("ten"))), 10, 0, "0123456789"},
      {"large", from_offset(large - 3), large, large - 3, std::string(3, '\0')},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " from " + std::to_string(r.params.offset));
    const ext_download d = p.download(r.name, r.params);
    ASSERT_TRUE(d.answer.ok && d.trailer.ok) << d.answer.raw;
    EXPECT_EQ(d.header.size, r.size);
    EXPECT_EQ(d.header.offset, r.offset);
    EXPECT_EQ(d.content, r.content);
  }
  // The whole large file, counted and dropped.
  const ext_download d = p.download("large", {}, false);
  ASSERT_TRUE(d.answer.ok);
  EXPECT_EQ(d.header.size, large);
  EXPECT_EQ(d.content_bytes, large);
  EXPECT_TRUE(d.trailer.ok);
  expect_in_step(p);
}

TEST_P(ExtendedSession, AFileThatChangesWhileSentEndsWithTheChangedTrailer) {
  // Far larger than what the sockets hold, so that the server is still sending when the
  // file changes under it.
  const std::uint64_t size = std::uint64_t{128} << 20;
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("a"), "a");
  struct row {
    const char* name;
    std::uint64_t size_after;
  };
  const row rows[] = {{"shrinks", 1 << 20}, {"grows", size + 4096}};
  extended_peer p = logged_in_peer();
  for (const bool verify : {false, true}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (verify ? ", verified" : ""));
      write_text(server.served(r.name), "");
      fs::resize_file(server.served(r.name), size);
      protocol::file_header header;
      protocol::read_params params;
      params.verify = verify;
      ASSERT_TRUE(p.request_download(r.name, params, header).ok);
      EXPECT_EQ(header.size, size);
      const std::size_t before = server.trace().size();
      fs::resize_file(server.served(r.name), r.size_after);
      // Whatever became of the file, exactly the length announced comes.
      ASSERT_TRUE(p.take_content(size, nullptr));
      const ext_status trailer = p.read_status();
      EXPECT_TRUE(trailer.refused(reason_code::changed)) << trailer.raw;
      EXPECT_EQ(trailer.refusal.text, "file changed while sent: "s + r.name);
      EXPECT_TRUE(wait_for_text(server.trace_path(), "\nRefused - "s + r.name +
                                                         ": file changed while sent\n"))
          << server.trace().substr(before);
      expect_in_step(p);
    }
  }
}

// However a writer hides a write while the file is sent (the modification time set back,
// the size kept, the file renamed away or replaced afterwards), the download is not taken
// for the file: in an extended session its trailer says it changed, in a plain one the
// connection ends before the end marker. A file only replaced or removed meanwhile is no
// change of what was sent: it arrives whole as it was.
TEST_P(ExtendedSession, AWriteWhileSentIsToldHoweverTheWriterHidesIt) {
  // Far larger than what the sockets hold, so that the server is still sending when the
  // file changes under it.
  const std::uint64_t size = std::uint64_t{32} << 20;
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("a"), "a");
  const std::string path = server.served("f");
  // Writes a few bytes in place, the size kept; with its times as before when asked.
  const auto rewrite = [&path](bool times_back) {
    struct stat before{};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    const unique_fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::pwrite(fd.get(), "XXXX", 4, 0), 4);
    if (times_back) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
  };
  const auto replace = [&path, &server] {
    write_text(server.served("new"), "new");
    ASSERT_EQ(::rename(server.served("new").c_str(), path.c_str()), 0);
  };
  struct writer_case {
    const char* label;
    std::function<void()> write;
    bool changed;
  };
  const writer_case cases[] = {
      {"rewritten, the size kept", [&] { rewrite(false); }, true},
      {"rewritten, the time set back", [&] { rewrite(true); }, true},
      {"rewritten, the time set back, then renamed away",
       [&] {
         rewrite(true);
         ASSERT_EQ(::rename(path.c_str(), server.served("away").c_str()), 0);
       },
       true},
      {"rewritten, the time set back, then replaced",
       [&] {
         rewrite(true);
         replace();
       },
       true},
      {"rewritten, the time set back, then removed",
       [&] {
         rewrite(true);
         ASSERT_EQ(::unlink(path.c_str()), 0);
       },
       true},
      {"replaced by a rename over it", replace, false},
      {"removed", [&] { ASSERT_EQ(::unlink(path.c_str()), 0); }, false},
  };
  for (const bool extended : {true, false}) {
    for (const writer_case& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (extended ? ", extended" : ", plain"));
      ::unlink(server.served("away").c_str());
      write_text(path, "");
      fs::resize_file(path, size);
      extended_peer p = peer();
      ASSERT_EQ(p.user("alice", extended).raw, extended ? ext_token : suc_reply);
      ASSERT_TRUE(p.password("secret").ok);
      protocol::file_header header;
      if (extended) {
        ASSERT_TRUE(p.request_download("f", {}, header).ok);
      } else {
        ASSERT_TRUE(p.send(file_request('r', "f")));
        ASSERT_EQ(p.take(6), suc_reply);
      }
      c.write();
      // Whatever became of the file, the whole length comes.
      ASSERT_TRUE(p.take_content(size, nullptr));
      if (extended) {
        const ext_status trailer = p.read_status();
        EXPECT_EQ(trailer.refused(reason_code::changed), c.changed) << trailer.raw;
        EXPECT_EQ(trailer.ok, !c.changed) << trailer.raw;
        expect_in_step(p);
      } else if (c.changed) {
        EXPECT_EQ(p.take(6), err_reply);
        EXPECT_TRUE(p.closed());
        EXPECT_TRUE(wait_for_text(server.trace_path(),
                                  "\nStopped - f changed while it was sent: the connection ends "
                                  "before its end marker\n"));
      } else {
        EXPECT_EQ(p.take(6), marker_bytes);
      }
    }
  }
}

protocol::read_params verified(protocol::read_params p) {
  p.verify = true;
  return p;
}

// A verified download ends with the SHA-256 digest of the whole file, whatever offset its
// content starts from, so that a resumed download is verified whole.
TEST_P(ExtendedSession, AVerifiedDownloadEndsWithTheDigestOfTheWholeFile) {
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("a"), "a");
  write_text(server.served("empty"), "");
  // Larger than the digest's lead ahead of the send, with the end marker in it.
  const std::string large = plain_content(20 * 1024 * 1024 + 3, 8) + std::string(marker_bytes);
  write_text(server.served("large"), large);
  struct row {
    const char* name;
    std::uint64_t offset;
    std::string whole;
  };
  const row rows[] = {
      {"empty", 0, ""},
      {"a", 0, "a"},
      {"a", 1, "a"},
      {"large", 0, large},
      {"large", 1, large},
      {"large", large.size() / 2, large},
      {"large", large.size() - 1, large},
      {"large", large.size(), large},
  };
  extended_peer p = logged_in_peer();
  for (const row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " from " + std::to_string(r.offset));
    const ext_download d = p.download(r.name, verified(from_offset(r.offset)));
    ASSERT_TRUE(d.answer.ok && d.trailer.ok) << d.answer.raw << d.trailer.raw;
    EXPECT_TRUE(d.content == r.whole.substr(r.offset));
    EXPECT_EQ(d.digest, sha256_text(r.whole));
  }
  // And one that is not asked to verify has none.
  const ext_download plain = p.download("a");
  EXPECT_TRUE(plain.trailer.ok && plain.digest.empty());
  expect_in_step(p);
}

// A verified upload takes its name only when the client's digest is the one of the file
// as it arrived: a byte flipped on the way, or a digest that is not the content's, is
// refused with digest_mismatch, and the old file stays whole with no temporary file left.
TEST_P(ExtendedSession, AVerifiedUploadIsStoredOnlyWhenTheDigestsAgree) {
  running_server server(file_service_passwd, 15001, config("UPLOAD_RESUME_TIMEOUT=3600\n"));
  write_text(server.served("a"), "a");
  const std::string content = plain_content(3 * 1024 * 1024 + 5, 9);
  std::string flipped = content;
  flipped[flipped.size() / 2] ^= 0x20;
  std::string wrong_digest = sha256_text(content);
  wrong_digest[0] ^= 1;
  struct row {
    const char* label;
    std::string sent;  // the content as it arrives
    std::optional<std::string> digest;  // the client's; by default the one of sent
    bool stored;
  };
  const row rows[] = {
      {"as sent", content, std::nullopt, true},
      {"a byte flipped on the way", flipped, sha256_text(content), false},
      {"a wrong digest", content, wrong_digest, false},
      {"empty", "", std::nullopt, true},
  };
  extended_peer p = logged_in_peer();
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    write_text(server.served("x"), "the old x");
    const std::size_t before = server.trace().size();
    const ext_upload u = p.upload("x", r.sent, {0, true, false}, r.digest);
    ASSERT_TRUE(u.answer.ok) << u.answer.raw;
    EXPECT_EQ(u.start, 0u);
    if (r.stored) {
      EXPECT_TRUE(u.stored.ok) << u.stored.raw;
      EXPECT_TRUE(read_text(server.served("x")) == r.sent);
    } else {
      EXPECT_TRUE(u.stored.refused(reason_code::digest_mismatch)) << u.stored.raw;
      EXPECT_EQ(u.stored.refusal.text, "digest mismatch: x");
      EXPECT_EQ(read_text(server.served("x")), "the old x");
      EXPECT_TRUE(wait_for_text(server.trace_path(),
                                "\nUpload of x discarded - its SHA-256 digest is not the client's\n"))
          << server.trace().substr(before);
    }
    // Not kept either: a mismatch is no cut.
    EXPECT_TRUE(temporary_files(server.served("")).empty());
    expect_in_step(p);
  }
}

// With UPLOAD_RESUME_TIMEOUT set, a cut upload is kept, hidden, and the same user's next
// verified upload of that name and size that asks to resume goes on from what it holds,
// whether the cut came before the first byte, midway, before the last byte or before the
// digest; the file that takes the name is the whole, byte-exact. Without the resume flag,
// or without verify, an upload starts from 0.
TEST_P(ExtendedSession, ACutUploadIsResumedFromWhatTheServerKept) {
  running_server server(file_service_passwd, 15001, config("UPLOAD_RESUME_TIMEOUT=3600\n"));
  write_text(server.served("a"), "a");
  const std::string content = plain_content(2 * 1024 * 1024 + 11, 10);
  const protocol::write_params resume{content.size(), true, true};
  for (const std::uint64_t cut : {std::uint64_t{0}, std::uint64_t{1}, content.size() / 2,
                                  content.size() - 1, content.size()}) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    {
      extended_peer p = logged_in_peer();
      std::uint64_t start = 1;
      ASSERT_TRUE(p.request_upload("x", {content.size(), true, false}, start).ok);
      EXPECT_EQ(start, 0u);
      ASSERT_TRUE(p.send(std::string_view(content).substr(0, cut)));
    }
    const std::string kept_line = "\nUpload of x cut at " + std::to_string(cut) + " of " +
                                  std::to_string(content.size()) + " bytes - kept for 3600 seconds";
    ASSERT_TRUE(wait_for_text(server.trace_path(), kept_line)) << server.trace();
    EXPECT_EQ(temporary_files(server.served("")).size(), 1u);
    // Unlisted.
    extended_peer p = logged_in_peer();
    for (const protocol::listing_entry& e : p.list().entries) EXPECT_EQ(e.name.find(".part-"), std::string::npos);
    const ext_upload u = p.upload("x", content, resume);
    ASSERT_TRUE(u.answer.ok && u.stored.ok) << u.answer.raw << u.stored.raw;
    EXPECT_EQ(u.start, cut);
    EXPECT_TRUE(read_text(server.served("x")) == content);
    EXPECT_TRUE(temporary_files(server.served("")).empty());
    expect_in_step(p);
    std::filesystem::remove(server.served("x"));
  }
  // A cut upload continued by one that does not verify, or does not ask to resume, starts
  // from 0.
  const struct {
    const char* name;
    protocol::write_params next;
  } afresh[] = {{"unverified", {content.size(), false, true}},
                {"not resumed", {content.size(), true, false}}};
  for (const auto& [name, next] : afresh) {
    SCOPED_TRACE(name);
    {
      extended_peer p = logged_in_peer();
      std::uint64_t start = 1;
      ASSERT_TRUE(p.request_upload(name, {content.size(), true, false}, start).ok);
      ASSERT_TRUE(p.send(std::string_view(content).substr(0, 1000)));
    }
    ASSERT_TRUE(wait_for_text(server.trace_path(), "\nUpload of "s + name + " cut at 1000 of"));
    extended_peer p = logged_in_peer();
    const ext_upload u = p.upload(name, content, next);
    ASSERT_TRUE(u.answer.ok && u.stored.ok) << u.answer.raw << u.stored.raw;
    EXPECT_EQ(u.start, 0u);
    EXPECT_TRUE(read_text(server.served(name)) == content);
    EXPECT_TRUE(temporary_files(server.served("")).empty());
  }
}

// The bytes of a kept file and its time, to tell that nothing touched it.
struct kept_state {
  std::string bytes;
  std::int64_t mtime_ns = 0;
  bool operator==(const kept_state&) const = default;
};

kept_state state_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return {read_text(path), static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// An upload of name that the server keeps, cut after cut bytes of content: the
// connection closes once they are sent.
void cut_upload(extended_peer p, std::string_view name, std::string_view content, std::size_t cut) {
  std::uint64_t start = 1;
  ASSERT_TRUE(p.request_upload(name, {content.size(), true, false}, start).ok);
  ASSERT_TRUE(p.send(content.substr(0, cut)));
}

// The path of what the server kept of the upload of small/x that cut_upload cut, once it
// says so; empty (with a failure) when it kept no one file.
std::string kept_after_cut(const running_server& server, extended_peer p,
                           const std::string& content, std::size_t cut) {
  cut_upload(std::move(p), "small/x", content, cut);
  const std::string line = "\nUpload of small/x cut at " + std::to_string(cut) + " of " +
                           std::to_string(content.size());
  EXPECT_TRUE(wait_for_text(server.trace_path(), line)) << server.trace();
  const std::vector<std::string> kept = temporary_files(server.served("small"));
  EXPECT_EQ(kept.size(), 1u);
  return kept.size() == 1 ? server.served("small/" + kept[0]) : std::string();
}

// An upload that went on from start (0: the whole file) and stored content whole under
// name, leaving no temporary file anywhere.
void expect_stored_from(const running_server& server, const std::string& name,
                        const ext_upload& u, std::uint64_t start, const std::string& content) {
  ASSERT_TRUE(u.answer.ok && u.stored.ok) << u.answer.raw << u.stored.raw;
  EXPECT_EQ(u.start, start);
  EXPECT_TRUE(read_text(server.served(name)) == content);
  EXPECT_TRUE(temporary_files(server.served("")).empty());
}

// An upload refused before its content, for want of room, leaves what the server kept of
// an earlier cut of that name exactly as it was, whether it asked to resume it or not; once
// there is room, the resume goes on from it.
TEST_P(ExtendedSession, ARefusalBeforeTheContentLeavesAKeptUploadAsItWas) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  running_server server(file_service_passwd, 15001, config("UPLOAD_RESUME_TIMEOUT=3600\n"));
  write_text(server.served("a"), "a");
  fs::create_directories(server.served("small"));
  const small_tmpfs small(server.served("small"), "1m");
  if (!small.ok()) GTEST_SKIP() << "no tmpfs to be had";
  const std::string content = plain_content(300000, 13);
  const std::size_t cut = 100000;
  const std::string kept_path = kept_after_cut(server, logged_in_peer(), content, cut);
  ASSERT_FALSE(kept_path.empty());
  const kept_state before = state_of(kept_path);
  // Less room than the rest needs.
  write_text(server.served("small/filler"), std::string(small.free_bytes() - 50000, 'f'));
  const struct {
    const char* label;
    protocol::write_params next;
  } rows[] = {{"resumed", {content.size(), true, true}},
              {"not resumed", {content.size(), true, false}}};
  extended_peer p = logged_in_peer();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::uint64_t start = 0;
    const ext_status got = p.request_upload("small/x", r.next, start);
    EXPECT_TRUE(got.refused(reason_code::no_space)) << got.raw;
    ASSERT_TRUE(fs::exists(kept_path));
    EXPECT_TRUE(state_of(kept_path) == before);
    expect_in_step(p);
  }
  fs::remove(server.served("small/filler"));
  expect_stored_from(server, "small/x", p.upload("small/x", content, {0, true, true}), cut, content);
}

// A resume asked for right after a cut, while the cut session still holds its part (it
// has not yet seen its connection end), waits for that session to keep it and goes on
// from it, instead of sending the whole file again.
TEST_P(ExtendedSession, AResumeRightAfterACutWaitsForTheCutSessionToKeepItsPart) {
  running_server server(file_service_passwd, 15001,
                        config("UPLOAD_RESUME_TIMEOUT=3600\nMAX_CLIENTS=4\n"));
  const std::string content = plain_content(1024 * 1024 + 7, 14);
  const std::size_t cut = 400000;
  std::optional<extended_peer> cut_one(logged_in_peer());
  std::uint64_t start = 1;
  ASSERT_TRUE(cut_one->request_upload("x", {content.size(), true, false}, start).ok);
  ASSERT_TRUE(cut_one->send(std::string_view(content).substr(0, cut)));
  extended_peer next = logged_in_peer();
  ext_upload resumed;
  std::thread resume([&] { resumed = next.upload("x", content, {0, true, true}); });
  const bool waited =
      wait_for_text(server.trace_path(), "\nThe kept upload of x is held by another session");
  // The cut: the session sees its connection end once it has taken what was sent.
  cut_one.reset();
  resume.join();
  EXPECT_TRUE(waited) << server.trace();
  expect_stored_from(server, "x", resumed, cut, content);
}

// Once an upload of a name is stored whole, what was kept of an earlier cut one of that
// name by the same user goes, so that no later resume continues a stale part: kept
// already, it goes at once (here the whole upload is a plain one, which keeps nothing of
// its own); still held by its cut session, that session discards it at its end.
TEST_P(ExtendedSession, AWholeUploadDropsWhatWasKeptOfAnEarlierOne) {
  running_server server(file_service_passwd, 15001,
                        config("UPLOAD_RESUME_TIMEOUT=3600\nMAX_CLIENTS=4\n"));
  const std::string content = plain_content(600000, 15);
  const std::string whole = plain_content(2000, 16);
  // The whole upload in a plain session: the request, the content and the end marker;
  // the quit is answered by the close once the file is stored.
  const auto plain_upload = [&] {
    extended_peer p(connect());
    // A plain 'u' is answered "<SUC>", which is no acceptance of the offer.
    ASSERT_EQ(p.user("alice", false).raw, suc_reply);
    ASSERT_TRUE(p.password("secret").ok);
    ASSERT_TRUE(p.send(file_request('w', "x")));
    ASSERT_EQ(p.take(suc_reply.size()), suc_reply);
    ASSERT_TRUE(p.send(whole + std::string(marker_bytes)) && p.send(quit_request));
    EXPECT_TRUE(p.closed());
  };
  const auto extended_upload = [&] {
    const ext_upload u = logged_in_peer().upload("x", whole, {0, true, false});
    EXPECT_TRUE(u.answer.ok && u.stored.ok) << u.answer.raw << u.stored.raw;
  };
  const struct {
    const char* label;
    bool held;  // the cut session still holds its part while the whole upload is stored
    std::function<void()> store_whole;
  } rows[] = {{"kept already", false, plain_upload}, {"still held", true, extended_upload}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::optional<extended_peer> cut_one(logged_in_peer());
    std::uint64_t start = 1;
    ASSERT_TRUE(cut_one->request_upload("x", {content.size(), true, false}, start).ok);
    ASSERT_TRUE(cut_one->send(std::string_view(content).substr(0, 1000)));
    if (!r.held) {
      cut_one.reset();
      ASSERT_TRUE(wait_for_text(server.trace_path(), "\nUpload of x cut at 1000 of 600000 bytes - kept"));
    }
    const std::size_t mark = server.trace().size();
    r.store_whole();
    EXPECT_TRUE(read_text(server.served("x")) == whole);
    if (r.held) {
      cut_one.reset();
      EXPECT_TRUE(wait_for_text(server.trace_path(),
                                "\nUpload of x cut at 1000 of 600000 bytes - discarded, the whole "
                                "file was stored meanwhile\n"))
          << server.trace().substr(mark);
    }
    EXPECT_TRUE(temporary_files(server.served("")).empty());
    // Nothing to continue: a resume starts from the first byte.
    expect_stored_from(server, "x", logged_in_peer().upload("x", content, {0, true, true}), 0, content);
    fs::remove(server.served("x"));
  }
}

// Kept uploads whose time has passed go on the server's own timer, beneath the whole tree,
// its subdirectories included, without another cut or a restart to sweep them, whether
// sessions run one at a time or at once.
TEST_P(ExtendedSession, ExpiredKeptUploadsGoOnTheServersOwnTimer) {
  for (const char* clients : {"1", "4"}) {
    SCOPED_TRACE(std::string("MAX_CLIENTS=") + clients);
    running_server server(file_service_passwd, 15001,
                          config("UPLOAD_RESUME_TIMEOUT=2\nMAX_CLIENTS=" + std::string(clients) + "\n"));
    fs::create_directories(server.served("sub/deeper"));
    const std::string content = plain_content(10000, 17);
    cut_upload(logged_in_peer(), "sub/deeper/x", content, 1000);
    ASSERT_TRUE(wait_for_text(server.trace_path(), "\nUpload of sub/deeper/x cut at 1000 of 10000"));
    ASSERT_EQ(temporary_files(server.served("")).size(), 1u);
    const std::string kept = "sub/deeper/" + temporary_files(server.served("sub/deeper"))[0];
    EXPECT_TRUE(wait_for_text(server.trace_path(), "\nRemoved the leftover upload file " + kept + "\n",
                              15000ms))
        << server.trace();
    EXPECT_TRUE(temporary_files(server.served("")).empty());
  }
}

TEST_P(ExtendedSession, UploadsLargerThanAllowedOrThanTheSpaceAreRefusedBeforeAByteMoves) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  running_server server(file_service_passwd, 15001, config("MAX_UPLOAD_SIZE=2000000\n"));
  write_text(server.served("a"), "a");
  fs::create_directories(server.served("small"));
  const small_tmpfs small(server.served("small"), "1m");
  if (!small.ok()) GTEST_SKIP() << "no tmpfs to be had";
  struct row {
    const char* name;
    std::uint64_t size;
    reason_code code;
  };
  const row rows[] = {
      {"big", 2000001, reason_code::too_large},
      {"small/big", 2000000, reason_code::no_space},
      {"small/over", (1 << 20) + 1, reason_code::no_space},
  };
  extended_peer p = logged_in_peer();
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    std::uint64_t start = 0;
    // Nothing but the request and its block: the answer comes without a byte of content.
    const ext_status got = p.request_upload(r.name, {r.size, false, false}, start);
    EXPECT_TRUE(got.refused(r.code)) << got.raw;
    EXPECT_FALSE(fs::exists(server.served(r.name)));
    expect_in_step(p);
  }
  // What fits is taken, up to the limit.
  const std::string fits = plain_content(512 * 1024, 3);
  const ext_upload u = p.upload("small/fits", fits);
  EXPECT_TRUE(u.answer.ok && u.stored.ok);
  EXPECT_TRUE(read_text(server.served("small/fits")) == fits);
  EXPECT_TRUE(temporary_files(server.served("")).empty());
}

TEST_P(ExtendedSession, ADiskThatFillsDuringTheContentIsAnsweredNoSpaceAndNothingIsStored) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  // A file system that reserves no room ahead, where an upload's room is only looked at:
  // elsewhere it is reserved, and the filler, not the upload, would run out of it.
  if (!fail_system_call(SYS_fallocate, EOPNOTSUPP)) GTEST_SKIP() << "no seccomp filter to be had";
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("a"), "a");
  fs::create_directories(server.served("small"));
  const small_tmpfs small(server.served("small"), "1m");
  if (!small.ok()) GTEST_SKIP() << "no tmpfs to be had";
  write_text(server.served("small/x"), "the old x");
  extended_peer p = logged_in_peer();
  const std::string content = plain_content(512 * 1024, 5);
  std::uint64_t start = 1;
  ASSERT_TRUE(p.request_upload("small/x", {content.size(), false, false}, start).ok);
  EXPECT_EQ(start, 0u);
  // Someone else takes the space the check saw, before the content comes.
  write_text(server.served("small/filler"), std::string(1 << 20, 'f'));
  ASSERT_TRUE(p.send(content));
  const ext_status stored = p.read_status();
  EXPECT_TRUE(stored.refused(reason_code::no_space)) << stored.raw;
  EXPECT_EQ(stored.refusal.text, "no space left on the server: small/x");
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nUpload of small/x discarded - write: No space left on device\n"))
      << server.trace();
  EXPECT_EQ(read_text(server.served("small/x")), "the old x");
  EXPECT_TRUE(temporary_files(server.served("")).empty());
  expect_in_step(p);
}

// A resumed upload whose disk fills during its content goes back to what was kept before
// it and stays kept: once there is room, the next resume goes on from there.
TEST_P(ExtendedSession, AResumeThatRunsOutOfRoomKeepsWhatWasKeptBeforeIt) {
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  // A file system that reserves no room ahead, where an upload's room is only looked at:
  // elsewhere it is reserved, and the filler, not the upload, would run out of it.
  if (!fail_system_call(SYS_fallocate, EOPNOTSUPP)) GTEST_SKIP() << "no seccomp filter to be had";
  running_server server(file_service_passwd, 15001, config("UPLOAD_RESUME_TIMEOUT=3600\n"));
  write_text(server.served("a"), "a");
  fs::create_directories(server.served("small"));
  const small_tmpfs small(server.served("small"), "1m");
  if (!small.ok()) GTEST_SKIP() << "no tmpfs to be had";
  const std::string content = plain_content(300000, 17);
  const std::size_t cut = 100000;
  const std::string kept_path = kept_after_cut(server, logged_in_peer(), content, cut);
  ASSERT_FALSE(kept_path.empty());
  extended_peer p = logged_in_peer();
  std::uint64_t start = 0;
  ASSERT_TRUE(p.request_upload("small/x", {content.size(), true, true}, start).ok);
  ASSERT_EQ(start, cut);
  // Someone else takes the space the check saw, before the rest comes.
  write_text(server.served("small/filler"), std::string(1 << 20, 'f'));
  ASSERT_TRUE(p.send(std::string_view(content).substr(cut)));
  ASSERT_TRUE(p.send(sha256_text(content)));
  const ext_status stored = p.read_status();
  EXPECT_TRUE(stored.refused(reason_code::no_space)) << stored.raw;
  EXPECT_TRUE(wait_for_text(server.trace_path(),
                            "\nUpload of small/x stopped - write: No space left on device - kept "
                            "at the 100000 bytes it held before, for 3600 seconds to be resumed\n"))
      << server.trace();
  ASSERT_TRUE(fs::exists(kept_path));
  EXPECT_TRUE(read_text(kept_path) == content.substr(0, cut));
  expect_in_step(p);
  fs::remove(server.served("small/filler"));
  expect_stored_from(server, "small/x", p.upload("small/x", content, {0, true, true}), cut, content);
}

TEST_P(ExtendedSession, AListingGivesTheTypeSizeAndTimeOfEachEntry) {
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("f"), std::string(123, 'f'));
  fs::create_directory(server.served("d"));
  fs::create_symlink("f", server.served("l"));
  ASSERT_EQ(::mkfifo(server.served("p").c_str(), 0644), 0);
  const base::unique_fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string sock_path = server.served("s");
  ASSERT_LT(sock_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, sock_path.data(), sock_path.size());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  write_text(server.served(".f.part-0123456789ab"), "half an upload");
  // Times of their own, a link's its own and not its target's.
  const timespec times[][2] = {{{0, UTIME_OMIT}, {1'000'000'000, 0}},
                               {{0, UTIME_OMIT}, {1'200'000'000, 0}},
                               {{0, UTIME_OMIT}, {1'300'000'000, 0}}};
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("f").c_str(), times[0], 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("d").c_str(), times[1], 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, server.served("l").c_str(), times[2], AT_SYMLINK_NOFOLLOW), 0);
  extended_peer p = logged_in_peer();
  const ext_listing listing = p.list();
  ASSERT_TRUE(listing.answer.ok) << listing.answer.raw;
  ASSERT_FALSE(listing.malformed);
  std::map<std::string, protocol::listing_entry> got;
  for (const protocol::listing_entry& e : listing.entries) got[e.name] = e;
  // The configuration and the password file, which are never served, are not listed.
  const std::map<std::string, char> types = {{".", 'd'}, {"..", 'd'}, {"f", '-'}, {"d", 'd'},
                                             {"l", 'l'}, {"p", 'p'}, {"s", 's'}};
  EXPECT_EQ(listing.entries.size(), types.size());
  for (const auto& [name, type] : types) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    struct stat st{};
    ASSERT_EQ(::lstat(server.served(name).c_str(), &st), 0);
    EXPECT_EQ(got[name].type, type);
    EXPECT_EQ(got[name].size, static_cast<std::uint64_t>(st.st_size));
    EXPECT_EQ(got[name].mtime, st.st_mtim.tv_sec);
  }
  EXPECT_EQ(got["f"].size, 123u);
  EXPECT_EQ(got["f"].mtime, 1'000'000'000);
  EXPECT_EQ(got["d"].mtime, 1'200'000'000);
  EXPECT_EQ(got["l"].size, 1u);
  EXPECT_EQ(got["l"].mtime, 1'300'000'000);
  // The plain listing's trace lines, one line per entry.
  const std::string trace = server.trace();
  EXPECT_NE(trace.find("Directory Listing....\nDIR/FILE NAME \t TYPE\n"), std::string::npos);
  EXPECT_NE(trace.find("\nl \t l\n"), std::string::npos) << trace;
}

// A listing of many frames comes whole, each frame within its bound, with details or
// with the names alone, and the session goes on after it.
TEST(ExtendedListing, ALargeListingComesWholeInFrames) {
  running_server server(file_service_passwd);
  write_text(server.served("a"), "a");
  // Entries of 19 bytes and a name of 255, links of one file: some fifty frames.
  const std::size_t names = 12000;
  std::set<std::string> expected = {".", "..", "a"};
  for (std::size_t i = 0; i < names; ++i) {
    std::string name = std::to_string(i);
    name.resize(255, 'n');
    ASSERT_EQ(::link(server.served("a").c_str(), server.served(name).c_str()), 0) << std::strerror(errno);
    expected.insert(name);
  }
  extended_peer p{protocol::connection(server.connect())};
  ASSERT_TRUE(p.log_in("alice", "secret"));
  for (const bool details : {true, false}) {
    SCOPED_TRACE(details ? "details" : "names alone");
    const ext_listing listing = p.list({details});
    ASSERT_TRUE(listing.answer.ok) << listing.answer.raw;
    EXPECT_FALSE(listing.malformed);
    EXPECT_TRUE(listing.trailer.ok) << listing.trailer.raw;
    const std::size_t entry = (details ? 19 : 2) + 255;
    EXPECT_GE(listing.frames, names * entry / protocol::max_listing_frame);
    std::set<std::string> got;
    for (const protocol::listing_entry& e : listing.entries) {
      got.insert(e.name);
      if (e.name.size() == 255) {
        EXPECT_EQ(e.type, details ? '-' : '?');
      }
    }
    EXPECT_EQ(listing.entries.size(), expected.size());
    EXPECT_TRUE(got == expected);
    // In the directory's order, however the details were taken.
    std::vector<std::string> in_order;
    for (const std::filesystem::directory_entry& e : std::filesystem::directory_iterator(server.served("")))
      if (expected.count(e.path().filename().string()) != 0) in_order.push_back(e.path().filename().string());
    std::vector<std::string> listed;
    for (const protocol::listing_entry& e : listing.entries)
      if (e.name != "." && e.name != "..") listed.push_back(e.name);
    EXPECT_TRUE(listed == in_order);
  }
  const ext_download d = p.download("a");
  EXPECT_TRUE(d.answer.ok && d.trailer.ok);
}

// The names alone leave out the files the server never serves, as the details do, also
// by another name (a hard link, a symbolic link); a link to another file stays.
TEST(ExtendedListing, NamesAloneLeaveOutWhatIsNeverServed) {
  running_server server(file_service_passwd);
  write_text(server.served("f"), "f");
  ASSERT_EQ(::link(server.served("passwd").c_str(), server.served("hard").c_str()), 0);
  fs::create_symlink("config", server.served("soft"));
  fs::create_symlink("f", server.served("to-f"));
  extended_peer p{protocol::connection(server.connect())};
  ASSERT_TRUE(p.log_in("alice", "secret"));
  for (const bool details : {true, false}) {
    SCOPED_TRACE(details ? "details" : "names alone");
    const ext_listing listing = p.list({details});
    ASSERT_TRUE(listing.answer.ok && listing.trailer.ok) << listing.answer.raw;
    std::set<std::string> got;
    for (const protocol::listing_entry& e : listing.entries) got.insert(e.name);
    EXPECT_TRUE((got == std::set<std::string>{".", "..", "f", "to-f"}));
  }
}

TEST_P(ExtendedSession, AParameterBlockThatDoesNotComeClosesAsARequestThatDoesNot) {
  struct row {
    const char* label;
    std::string extra_config;
    bool close;  // the client closes its end; else it waits
    std::string trace;
  };
  const row rows[] = {
      {"closed", "", true, "Recv on client failed.....breaking out\n"},
      {"not in time", "IDLE_TIMEOUT=1\n", false,
       "\nClosing the connection: no request for 1 seconds\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.label);
    running_server server(file_service_passwd, 15001, config(r.extra_config));
    write_text(server.served("a"), "a");
    extended_peer p = logged_in_peer();
    const std::size_t before = server.trace().size();
    ASSERT_TRUE(p.send(file_request('r', "a") + read_block({}).substr(0, 10)));
    if (r.close) p.conn().close();
    else EXPECT_TRUE(p.closed());
    ASSERT_TRUE(wait_for_text(server.trace_path(), r.trace));
    const std::string traced = server.trace().substr(before);
    // No handler saw the request.
    EXPECT_NE(traced.find("Message recieved: r a\n" + r.trace), std::string::npos) << traced;
  }
}

TEST_P(ExtendedSession, ARequestLongerThanTheBufferIsRefusedAndCloses) {
  running_server server(file_service_passwd, 15001, config());
  extended_peer p = logged_in_peer();
  // Exactly the buffer, so that the server leaves nothing unread behind it when it closes.
  ASSERT_TRUE(p.send("r " + std::string(1022, 'x')));
  const ext_status got = p.read_status();
  EXPECT_TRUE(got.refused(reason_code::bad_request)) << got.raw;
  EXPECT_EQ(got.refusal.text, "request longer than 1024 bytes");
  EXPECT_TRUE(p.closed());
}

TEST_P(ExtendedSession, APlainSessionTakesExtendedBytesAsToday) {
  running_server server(file_service_passwd, 15001, config());
  write_text(server.served("a"), "a");
  extended_peer p = peer();
  ASSERT_EQ(p.user("alice", false).raw, suc_reply);
  ASSERT_EQ(p.password("secret").raw, suc_reply);
  // An upload's block is the start of its content; a listing comes as names.
  ASSERT_TRUE(p.send(file_request('w', "x") + write_block({3, false, false})));
  ASSERT_EQ(p.take(6), suc_reply);
  ASSERT_TRUE(p.send("abc"s + std::string(marker_bytes)));
  ASSERT_TRUE(p.send(file_request('r', "x")));
  EXPECT_EQ(p.take(6 + protocol::write_params_size + 3 + 6),
            stream_of(write_block({3, false, false}) + "abc"));
  EXPECT_EQ(read_text(server.served("x")), write_block({3, false, false}) + "abc");
  ASSERT_TRUE(p.send(list_request));
  EXPECT_EQ(p.take(6), suc_reply);
  EXPECT_NE(plain_stream(p).find("\nx\n"), std::string::npos);
  EXPECT_EQ(server.trace().find("Extended protocol"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Transport, ExtendedSession,
                         testing::Values(transport::plain, transport::tls),
                         [](const testing::TestParamInfo<transport>& info) {
                           return info.param == transport::tls ? "TLS" : "Plain";
                         });

// The real server run as ordinary_user() in a served directory of its own, so that the
// kernel's permission checks apply to it, as they do not to root.
class ordinary_server {
 public:
  explicit ordinary_server(std::string_view passwd) {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read |
                                     fs::perms::others_exec);
    fs::create_directory(dir_ / "served");
    write_text(served("config"), "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n");
    write_text(served("passwd"), passwd);
    process_.emplace(
        [] {
          if (!become_ordinary_user()) return 126;
          ::execl(server_binary().c_str(), server_binary().c_str(), nullptr);
          return 127;
        },
        dir_ / "served", dir_ / "trace.log", dir_ / "stderr.log");
    ready_ = wait_for_text(dir_ / "trace.log", "Waiting for a new conection....\n", *process_);
  }
  bool ready() const { return ready_; }
  std::string served(std::string_view name) const { return dir_ / ("served/" + std::string(name)); }
  std::string errors() const { return read_text(dir_ / "stderr.log"); }

 private:
  temp_dir dir_;
  std::optional<child_process> process_;
  bool ready_ = false;
};

TEST(ExtendedSessionPermissions, ADeniedFileOrDirectoryIsRefusedWithItsReason) {
  ordinary_server server(file_service_passwd);
  ASSERT_TRUE(server.ready()) << server.errors();
  write_text(server.served("a"), "a");
  write_text(server.served("secret"), "s");
  fs::permissions(server.served("secret"), fs::perms::none);
  fs::create_directory(server.served("ro"));
  fs::permissions(server.served("ro"), fs::perms::owner_read | fs::perms::owner_exec |
                                           fs::perms::others_read | fs::perms::others_exec);
  extended_peer p{protocol::connection(connect_loopback(15001))};
  ASSERT_TRUE(p.log_in("alice", "secret"));
  const ext_download denied = p.download("secret");
  EXPECT_TRUE(denied.answer.refused(reason_code::permission)) << denied.answer.raw;
  EXPECT_EQ(denied.answer.refusal.text, "permission denied: secret");
  const ext_upload unwritable = p.upload("ro/x", "x");
  EXPECT_TRUE(unwritable.answer.refused(reason_code::permission)) << unwritable.answer.raw;
  EXPECT_EQ(unwritable.answer.refusal.text, "permission denied: ro/x");
  // A served directory the server may enter but not read cannot be listed.
  fs::permissions(server.served(""), fs::perms::owner_write | fs::perms::owner_exec |
                                         fs::perms::others_exec);
  const ext_listing listing = p.list();
  EXPECT_TRUE(listing.answer.refused(reason_code::internal)) << listing.answer.raw;
  EXPECT_EQ(listing.answer.refusal.text, "the directory cannot be read");
  const ext_download still = p.download("a");
  EXPECT_TRUE(still.answer.ok && still.trailer.ok);
  EXPECT_EQ(still.content, "a");
}

}  // namespace

}  // namespace fsrv::test
