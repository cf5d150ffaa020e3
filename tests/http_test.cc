// The HTTP front end over real sockets: the routes, downloads with ranges and
// conditionals, uploads, logins, hostile and malformed requests, the time limits and the
// places it shares with the file service.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/certs.h"
#include "support/harness.h"
#include "support/http_peer.h"

namespace fsrv::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Starts a real server for each test and speaks raw HTTP/1.1 to it over loopback sockets. Fixtures
// derive from HttpTest and differ in the settings their extra_config() adds; get() and put() build
// requests with a login, ask() sends one and reads its answer. Results are checked in three
// places: the answer, the served directory and the server's trace. A session's effects may come
// after its answer, so tests wait for a trace line or for the sessions to end before they look at
// what is left behind.
constexpr std::string_view passwd = "alice secret s\nbob hunter2 u\n";
// The settings that the HttpSettings tests spell out, and some Host and Origin fields, repeat
// these two port numbers as text, so a change here has to be made there as well.
constexpr std::uint16_t file_port = 15001;
constexpr std::uint16_t http_port = 15080;

// The extra lines come last and may repeat a setting: SharedPlaces adds MAX_CLIENTS=2 after the
// MAX_CLIENTS=8 here and relies on the later line to count.
std::string http_config(std::string_view extra = {}) {
  return "PORT_NO=" + std::to_string(file_port) + "\nPASSWORD_FILE=passwd\nHTTP_PORT=" +
         std::to_string(http_port) + "\nHTTP_PLAIN=1\nMAX_CLIENTS=8\nFAILED_LOGIN_DELAY=0\n" +
         std::string(extra);
}

unique_fd connect_http() { return connect_loopback(http_port); }

// The text in more must be whole field lines, each with its own CRLF, because the CRLF added after
// it ends the head.
std::string get(std::string_view target, std::string_view more = {}) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic_field("alice", "secret") +
         std::string(more) + "\r\n";
}

// Content-Length is taken from the body, so the request is in step by itself and can be joined
// with others on one connection. More follows the same rule as in get().
std::string put(std::string_view target, std::string_view body, std::string_view user = "alice",
                std::string_view password = "secret", std::string_view more = {}) {
  return "PUT " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + basic_field(user, password) +
         "Content-Length: " + std::to_string(body.size()) + "\r\n" + std::string(more) + "\r\n" +
         std::string(body);
}

// Names in the served directory other than the ones a test put there.
std::vector<std::string> leftovers(const running_server& server, const std::vector<std::string>& expected) {
  // An empty result means that nothing stray lies there, such as a partly written upload. An
  // expected name that is missing is not reported, so tests check the contents of their files
  // separately.
  std::vector<std::string> found;
  for (const fs::directory_entry& e : fs::directory_iterator(server.served(""))) {
    const std::string name = e.path().filename().string();
    if (std::find(expected.begin(), expected.end(), name) == expected.end()) found.push_back(name);
  }
  return found;
}

// Waits until the server runs no session: the ones that ended have been collected, and
// what they owe counted.
bool wait_until_ended_sessions(running_server& server) {
  // Sessions are child processes of the server, so one that still runs keeps this waiting. A test
  // must close its own connections first, or the ten seconds run out and the result is false.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!children_of(server.process().pid()).empty() || server.trace().find("Waiting for a new conection") == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Calling the virtual extra_config() works here because the object is complete by the time
    // SetUp runs; from the constructor of this class it would not reach the override of a derived
    // fixture.
    server_.emplace(passwd, file_port, http_config(extra_config()));
    ASSERT_TRUE(server_->ready());
  }
  virtual std::string extra_config() const { return {}; }
  running_server& server() { return *server_; }

 private:
  std::optional<running_server> server_;
};

TEST_F(HttpTest, ListsTheDirectoryAsJsonWithNamesEscaped) {
  write_text(server().served("a \"quoted\" \\ name"), "x");
  write_text(server().served("plain.txt"), "hello");
  unique_fd fd = connect_http();
  const std::optional<http_answer> a = ask(fd.get(), get("/", "Accept: application/json\r\n"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->field("content-type"), "application/json");
  // Read without the C++ escapes, the listing has a backslash before each quote of the name and
  // two backslashes for its one. The size 1 is the single byte "x".
  EXPECT_NE(a->body.find("{\"name\":\"a \\\"quoted\\\" \\\\ name\",\"type\":\"file\",\"size\":1,"),
            std::string::npos)
      << a->body;
  EXPECT_NE(a->body.find("\"name\":\"plain.txt\",\"type\":\"file\",\"size\":5"), std::string::npos);
  // The files the server never serves are not listed either.
  EXPECT_EQ(a->body.find("passwd"), std::string::npos);
  // Searched with its quotes, so that only a whole JSON string matches and not a longer text with
  // the word in it.
  EXPECT_EQ(a->body.find("\"config\""), std::string::npos);
}

TEST_F(HttpTest, ListsTheDirectoryAsAnHtmlPageWithItsSafetyFields) {
  write_text(server().served("<script>x&y"), "x");
  unique_fd fd = connect_http();
  const std::optional<http_answer> a = ask(fd.get(), get("/"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  // The file name must not appear as markup, and the search covers the whole page: a bare script
  // tag of the page's own would fail this too.
  EXPECT_EQ(a->body.find("<script>"), std::string::npos);
  EXPECT_NE(a->body.find(">&lt;script&gt;x&amp;y</a>"), std::string::npos) << a->body;
  // In the link the name is percent-encoded rather than written with entities: < becomes %3C, >
  // becomes %3E and & becomes %26.
  EXPECT_NE(a->body.find("href=\"/%3Cscript%3Ex%26y\""), std::string::npos) << a->body;
  EXPECT_NE(a->field("content-security-policy").find("frame-ancestors 'none'"), std::string::npos);
  EXPECT_EQ(a->field("referrer-policy"), "no-referrer");
  EXPECT_EQ(a->field("x-content-type-options"), "nosniff");
}

TEST_F(HttpTest, AsksForALoginWithoutOne) {
  unique_fd fd = connect_http();
  const std::optional<http_answer> a = ask(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 401u);
  EXPECT_EQ(a->field("www-authenticate"), "Basic realm=\"fsrv\", charset=\"UTF-8\"");
  // The 401 carries the login form in its body, so a person sees a way in where a script sees the
  // challenge.
  EXPECT_NE(a->body.find("action=\"/.fsrv/login\""), std::string::npos);
  // A wrong password is refused the same way, and the connection goes on.
  const std::optional<http_answer> b =
      ask(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "wrong") + "\r\n");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 401u);
  EXPECT_TRUE(b->keep_alive);
}

TEST_F(HttpTest, ClosesTheConnectionAfterThreeFailedChecks) {
  unique_fd fd = connect_http();
  for (int i = 0; i < 3; ++i) {
    // The second try names an unknown user and counts like a wrong password: the first two answers
    // keep the connection, and the third announces the close.
    const std::optional<http_answer> a =
        ask(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\n" + basic_field(i == 1 ? "nobody" : "alice", "badguess") + "\r\n");
    ASSERT_TRUE(a) << i;
    EXPECT_EQ(a->status, 401u);
    EXPECT_EQ(a->keep_alive, i < 2);
  }
  EXPECT_TRUE(peer_closed(fd.get()));
  EXPECT_EQ(server().trace().find("badguess"), std::string::npos) << "a password in the trace";
}

TEST_F(HttpTest, SendsAFileWithItsValidators) {
  const std::string content = plain_content(300000, 3);
  write_text(server().served("data.bin"), content);
  unique_fd fd = connect_http();
  const std::optional<http_answer> a = ask(fd.get(), get("/data.bin"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->body, content);
  EXPECT_EQ(a->field("accept-ranges"), "bytes");
  EXPECT_EQ(a->field("content-disposition"), "attachment; filename=\"data.bin\"; filename*=UTF-8''data.bin");
  const std::string etag = a->field("etag");
  ASSERT_TRUE(etag.starts_with("\"")) << etag;
  const std::string modified = a->field("last-modified");
  ASSERT_FALSE(modified.empty());

  struct conditional {
    std::string fields;
    unsigned status;
    std::string body;
  };
  // Offsets count from 0 and both ends of a range are included, so 10-19 is ten bytes and -5 is
  // the last five, from 299995. 300000 is one past the last byte, hence 416. An If-Range that no
  // longer matches turns the range into a full 200, which keeps a client from joining pieces of
  // two different files.
  const conditional cases[] = {
      {"If-None-Match: " + etag + "\r\n", 304, ""},
      {"If-None-Match: \"other\"\r\n", 200, content},
      {"If-Modified-Since: " + modified + "\r\n", 304, ""},
      {"If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n", 200, content},
      {"Range: bytes=10-19\r\n", 206, content.substr(10, 10)},
      {"Range: bytes=299990-\r\n", 206, content.substr(299990)},
      {"Range: bytes=-5\r\n", 206, content.substr(299995)},
      {"Range: bytes=0-0,5-6\r\n", 200, content},  // several ranges: the whole file
      {"Range: bytes=300000-\r\n", 416, ""},
      {"Range: bytes=10-19\r\nIf-Range: " + etag + "\r\n", 206, content.substr(10, 10)},
      {"Range: bytes=10-19\r\nIf-Range: \"stale\"\r\n", 200, content},
      {"Range: bytes=10-19\r\nIf-Range: " + modified + "\r\n", 206, content.substr(10, 10)},
  };
  for (const conditional& c : cases) {
    // The cases share one connection, so an answer whose length does not fit its body would upset
    // the case after it.
    const std::optional<http_answer> b = ask(fd.get(), get("/data.bin", c.fields));
    ASSERT_TRUE(b) << c.fields;
    EXPECT_EQ(b->status, c.status) << c.fields;
    // For 416 the empty body in the table is a filler: the test leaves open whether such an answer
    // carries a text.
    if (c.status != 416) {
      EXPECT_EQ(b->body, c.body) << c.fields;
    }
  }
  const std::optional<http_answer> r = ask(fd.get(), get("/data.bin", "Range: bytes=10-19\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->field("content-range"), "bytes 10-19/300000");
  const std::optional<http_answer> u = ask(fd.get(), get("/data.bin", "Range: bytes=400000-\r\n"));
  ASSERT_TRUE(u);
  // With no range to name, the field gives just the size, from which a client can correct its
  // request.
  EXPECT_EQ(u->field("content-range"), "bytes */300000");
  // HEAD: the same head, no body.
  std::string head_request = get("/data.bin");
  head_request.replace(0, 3, "HEAD");
  // The last argument says that no body follows. Content-Length still tells 300000, and a reader
  // that went by it would wait for bytes that do not come.
  const std::optional<http_answer> h = ask(fd.get(), head_request, true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200u);
  EXPECT_EQ(h->field("content-length"), "300000");
  EXPECT_EQ(h->field("etag"), etag);
  // The connection is still in step.
  const std::optional<http_answer> after = ask(fd.get(), get("/data.bin", "Range: bytes=0-2\r\n"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, content.substr(0, 3));
}

TEST_F(HttpTest, ACutDownloadResumesByteExact) {
  // The client leaves after 1 MiB of 8, so most of the file is still to be sent when the
  // connection breaks.
  const std::string content = plain_content(8 << 20, 5);
  write_text(server().served("big.bin"), content);
  std::string got;
  {
    unique_fd fd = connect_http();
    ASSERT_TRUE(send_bytes(fd.get(), get("/big.bin")));
    // The head a byte at a time, so that nothing of the body is taken with it.
    std::string head;
    while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {
      const std::string byte = recv_exact(fd.get(), 1);
      ASSERT_EQ(byte.size(), 1u) << head;
      head += byte;
    }
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    got = recv_exact(fd.get(), 1 << 20);
    ASSERT_EQ(got.size(), std::size_t{1} << 20);
    close_with_reset(fd);  // the client's end goes mid-body
  }
  unique_fd fd = connect_http();
  // The bytes in hand are 0 to 1048575, so their count, 1048576, is also the offset of the first
  // one missing.
  const std::optional<http_answer> rest =
      ask(fd.get(), get("/big.bin", "Range: bytes=" + std::to_string(got.size()) + "-\r\n"));
  ASSERT_TRUE(rest);
  EXPECT_EQ(rest->status, 206u);
  EXPECT_TRUE(got + rest->body == content);
}

TEST_F(HttpTest, CutsShortAFileThatChangesWhileItIsSent) {
  // Far more than the socket buffers hold with the small receive buffer set below, so the server
  // cannot have handed over the whole file before the test changes it.
  const std::size_t size = std::size_t{48} << 20;
  write_text(server().served("moving.bin"), std::string(size, 'm'));
  unique_fd fd = connect_http();
  // A small receive buffer, read from slowly: the send waits on the client while the file changes.
  const int small = 64 * 1024;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ASSERT_TRUE(send_bytes(fd.get(), get("/moving.bin")));
  // These bytes hold the head and the beginning of the body. Nothing more is read until the file
  // has been changed, which keeps the server waiting in the middle of its send.
  const std::string start = recv_exact(fd.get(), 4096);
  ASSERT_TRUE(start.starts_with("HTTP/1.1 200")) << start.substr(0, 200);
  {
    std::ofstream more(server().served("moving.bin"), std::ios::app);
    more << "changed";
  }
  const std::string rest = recv_until_close(fd.get(), 30000ms);
  // The offset of the body within start. What start holds after it, together with rest, is the
  // part of the body that arrived, and it must fall short of the length the file had at the
  // beginning.
  const std::size_t head = start.find("\r\n\r\n") + 4;
  EXPECT_LT(start.size() + rest.size() - head, size) << "the whole file went, changed";
  // The trace says 200 although the body was cut, as the status had gone out before the change.
  // Waiting for this line makes sure that the request has been traced before the reason is looked
  // for.
  EXPECT_TRUE(wait_for_text(server().trace_path(), "GET /moving.bin 200"));
  EXPECT_NE(server().trace().find("cut short: the file changed while it was sent"), std::string::npos);
}

TEST_F(HttpTest, RefusesProtectedAndMissingFilesAsMissing) {
  unique_fd fd = connect_http();
  for (const char* target : {"/passwd", "/config", "/nothing-here", "/sub/dir", "/%2e%2e"}) {
    const std::optional<http_answer> a = ask(fd.get(), get(target));
    ASSERT_TRUE(a) << target;
    // The encoded ".." is an invalid target and gets 400, while protected files get the same 404
    // as missing ones, so the answer does not tell that they exist.
    EXPECT_EQ(a->status, std::string_view(target) == "/%2e%2e" ? 400u : 404u) << target;
    // An answer may end the connection, and the remaining targets then need a new one.
    if (!a->keep_alive) fd = connect_http();
  }
}

// A name that is not there is the client's mistake, told in the answer and the trace: the
// server's error output, its journal of faults, stays empty (a browser asks for
// /favicon.ico, scanners for anything).
TEST_F(HttpTest, AMissingNameIsNoFaultOfTheServer) {
  // The error output need not be empty at the start: the server notes there that it serves plain
  // HTTP. The test therefore compares with this first state.
  const std::string at_start = server().errors();
  unique_fd fd = connect_http();
  // "%252e%252e" is decoded once, to the text "%2e%2e". That is an ordinary name that does not
  // exist, not "..", so it gets 404 and not 400.
  for (const char* target : {"/nothing-here", "/favicon.ico", "/%252e%252e"}) {
    const std::optional<http_answer> a = ask(fd.get(), get(target));
    ASSERT_TRUE(a) << target;
    EXPECT_EQ(a->status, 404u) << target;
    ASSERT_TRUE(a->keep_alive) << target;
  }
  // Closing the connection lets the session end, so that whatever it writes on its way out is
  // included in the comparison.
  fd.reset();
  ASSERT_TRUE(wait_until_ended_sessions(server()));
  EXPECT_EQ(server().errors(), at_start);
}

TEST_F(HttpTest, StoresUploadsWholeAndSaysWhetherTheNameIsNew) {
  unique_fd fd = connect_http();
  const std::optional<http_answer> first = ask(fd.get(), put("/up.txt", "first content"));
  ASSERT_TRUE(first);
  // 201 says that the name is new, 204 below that an existing file was replaced. With
  // If-None-Match: * an existing name is refused with 412 and keeps its content.
  EXPECT_EQ(first->status, 201u);
  EXPECT_EQ(read_text(server().served("up.txt")), "first content");
  const std::optional<http_answer> again = ask(fd.get(), put("/up.txt", "second"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 204u);
  EXPECT_EQ(read_text(server().served("up.txt")), "second");
  const std::optional<http_answer> kept =
      ask(fd.get(), put("/up.txt", "third", "alice", "secret", "If-None-Match: *\r\n"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->status, 412u);
  EXPECT_EQ(read_text(server().served("up.txt")), "second");
  // Chunked, on a fresh connection (the refusal above ended that one's step).
  unique_fd chunked = connect_http();
  // The chunks are 5 and 6 bytes long, "hello" and " world", and the one of size 0 ends the body.
  // No length is announced, so the server learns the size from the chunks.
  const std::optional<http_answer> c = ask(
      chunked.get(), "PUT /chunked.txt HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "secret") +
                         "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->status, 201u);
  EXPECT_EQ(read_text(server().served("chunked.txt")), "hello world");
  EXPECT_EQ(leftovers(server(), {"config", "passwd", "up.txt", "chunked.txt"}), std::vector<std::string>{});
}

// The head of an upload of keep.txt and the first 2,000 bytes of its body, sized or chunked.
std::string cut_upload_start(bool chunked) {
  // Both forms promise more than they send: the chunk size is hexadecimal, so 1000 means 4096
  // bytes, and the sized body announces 100000, while 2000 follow.
  return "PUT /keep.txt HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "secret") +
         (chunked ? "Transfer-Encoding: chunked\r\n\r\n1000\r\n" : "Content-Length: 100000\r\n\r\n") +
         std::string(2000, 'n');
}

TEST_F(HttpTest, ACutUploadLeavesTheOldFileAndNothingElse) {
  write_text(server().served("keep.txt"), "old");
  for (const bool chunked : {false, true}) {
    unique_fd fd = connect_http();
    ASSERT_TRUE(send_bytes(fd.get(), cut_upload_start(chunked)));
    close_with_reset(fd);
  }
  // Once the sessions have ended, nothing of the uploads is left.
  ASSERT_TRUE(wait_for_text(server().trace_path(), "PUT /keep.txt 400"));
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // Each of the two cut uploads leaves a line. Searching again from one past the first match finds
  // the second, so the loop ends when both have been traced.
  while (server().trace().find("PUT /keep.txt 400", server().trace().find("PUT /keep.txt 400") + 1) ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(read_text(server().served("keep.txt")), "old");
  EXPECT_EQ(leftovers(server(), {"config", "passwd", "keep.txt"}), std::vector<std::string>{});
}

// A client that ends its upload early with an orderly close: the trace says the body was
// cut short, and nothing of it is kept, even where the file service keeps cut uploads.
class KeptUploads : public HttpTest {
  std::string extra_config() const override { return "UPLOAD_RESUME_TIMEOUT=60\n"; }
};

TEST_F(KeptUploads, AnUploadEndedEarlyIsTracedAsCutShortAndNotKept) {
  write_text(server().served("keep.txt"), "old");
  for (const bool chunked : {false, true}) {
    unique_fd fd = connect_http();
    ASSERT_TRUE(send_bytes(fd.get(), cut_upload_start(chunked)));
    // Closes the sending half only: the server sees an orderly end of the body, while this side
    // can still read and so notice when the server closes.
    ASSERT_EQ(::shutdown(fd.get(), SHUT_WR), 0);
    EXPECT_TRUE(peer_closed(fd.get()));
  }
  ASSERT_TRUE(wait_until_ended_sessions(server()));
  const std::string trace = server().trace();
  const std::string cut = "PUT /keep.txt 400 ";
  const std::size_t first = trace.find(cut);
  ASSERT_NE(first, std::string::npos) << trace;
  // Searched from one past the first match, so the sized and the chunked upload must each have
  // left a line of their own.
  EXPECT_NE(trace.find(cut, first + 1), std::string::npos) << trace;
  EXPECT_EQ(trace.find("Success"), std::string::npos) << trace;
  EXPECT_NE(trace.find("not stored: the body was cut short"), std::string::npos) << trace;
  EXPECT_EQ(read_text(server().served("keep.txt")), "old");
  EXPECT_EQ(leftovers(server(), {"config", "passwd", "keep.txt"}), std::vector<std::string>{});
}

class StalledUploads : public HttpTest {
  std::string extra_config() const override { return "STALL_TIMEOUT=1\n"; }
};

// A body that stops coming is given up at the stall limit, answered 408, and not stored.
TEST_F(StalledUploads, ABodyThatStopsIsGivenUpAtTheStallLimit) {
  for (const bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked" : "sized");
    unique_fd fd = connect_http();
    const std::string head = "PUT /slow.txt HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "secret") +
                             (chunked ? "Transfer-Encoding: chunked\r\n\r\n100\r\n" : "Content-Length: 256\r\n\r\n");
    // The chunk size 100 is hexadecimal, so both forms announce 256 bytes and 246 are missing
    // after the ten sent here. The call then waits for the answer, which comes when the limit of
    // one second is over.
    const std::optional<http_answer> a = ask(fd.get(), head + std::string(10, 's'));
    ASSERT_TRUE(a) << server().trace();
    EXPECT_EQ(a->status, 408u);
    EXPECT_FALSE(a->keep_alive);
    EXPECT_TRUE(peer_closed(fd.get()));
  }
  ASSERT_TRUE(wait_until_ended_sessions(server()));
  EXPECT_EQ(leftovers(server(), {"config", "passwd"}), std::vector<std::string>{});
}

class LimitedUploads : public HttpTest {
  std::string extra_config() const override { return "MAX_UPLOAD_SIZE=1000\n"; }
};

TEST_F(LimitedUploads, RefusesBeforeTheBodyWhenAskedToWait) {
  struct refused_upload {
    std::string target;
    std::string user;
    std::string password;
    std::size_t size;
    unsigned status;
  };
  // Each row fails for a different reason: 5000 is over the limit of 1000; bob's password line
  // ends in u, not in s, and gives him no right to upload; %01 decodes to a control byte; passwd
  // is protected and is reported as missing; the last password is wrong.
  const refused_upload cases[] = {
      {"/big.bin", "alice", "secret", 5000, 413},
      {"/by-bob.txt", "bob", "hunter2", 10, 403},
      {"/bad%01name", "alice", "secret", 10, 400},
      {"/passwd", "alice", "secret", 10, 404},
      {"/x.txt", "alice", "wrong", 10, 401},
  };
  for (const refused_upload& c : cases) {
    unique_fd fd = connect_http();
    const std::string head = "PUT " + c.target + " HTTP/1.1\r\nHost: x\r\n" + basic_field(c.user, c.password) +
                             "Content-Length: " + std::to_string(c.size) + "\r\nExpect: 100-continue\r\n\r\n";
    // The answer comes with no byte of the body sent.
    const std::optional<http_answer> a = ask(fd.get(), head);
    ASSERT_TRUE(a) << c.target;
    EXPECT_EQ(a->status, c.status) << c.target;
  }
  // The refused upload to /passwd must not have touched the file that the logins are checked
  // against.
  EXPECT_EQ(read_text(server().served("passwd")), passwd);
  EXPECT_EQ(leftovers(server(), {"config", "passwd"}), std::vector<std::string>{});
  // A chunked upload past the limit is refused when it gets there, and not stored.
  unique_fd fd = connect_http();
  // The chunk size 800 is hexadecimal, 2048 bytes, which is over the limit of 1000. Without a
  // Content-Length the server cannot refuse this by the head.
  const std::optional<http_answer> a = ask(
      fd.get(), "PUT /chunks.bin HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "secret") +
                    "Transfer-Encoding: chunked\r\n\r\n800\r\n" + std::string(2048, 'c') + "\r\n0\r\n\r\n");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413u);
  EXPECT_FALSE(fs::exists(server().served("chunks.bin")));
}

// A browser does not wait for 100 Continue: it sends the whole body and only then reads.
// A refusal that comes before the body must still reach it, not a reset, however large
// the body it goes on sending.
TEST_F(LimitedUploads, ARefusalReachesAClientThatSendsItsWholeBodyFirst) {
  // More than the socket buffers can be expected to hold, so the sends below finish only if the
  // server goes on taking the body after it has decided to refuse it.
  constexpr std::size_t size = std::size_t{64} << 20;
  unique_fd fd = connect_http();
  const std::string head = "PUT /big.bin HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "secret") +
                           "Content-Length: " + std::to_string(size) + "\r\n\r\n";
  ASSERT_TRUE(send_bytes(fd.get(), head));
  // Sent as 64 pieces of 1 MiB. If the server reset the connection on the way, a send would fail,
  // and the message tells how far it got.
  const std::string piece(std::size_t{1} << 20, 'b');
  for (std::size_t sent = 0; sent < size; sent += piece.size())
    ASSERT_TRUE(send_bytes(fd.get(), piece)) << "cut after " << sent << " bytes";
  std::string leftover;
  const std::optional<http_answer> a = read_answer(fd.get(), leftover);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413u);
  EXPECT_FALSE(fs::exists(server().served("big.bin")));
}

TEST_F(HttpTest, ContinuesOnlyOnceTheUploadMayGoAhead) {
  unique_fd fd = connect_http();
  const std::string head = "PUT /go.txt HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "secret") +
                           "Content-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  ASSERT_TRUE(send_bytes(fd.get(), head));
  // The interim answer must come alone, before a byte of the body has been sent; the final status
  // follows once the five bytes are there.
  EXPECT_EQ(recv_until(fd.get(), "\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  const std::optional<http_answer> a = ask(fd.get(), "hello");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 201u);
  EXPECT_EQ(read_text(server().served("go.txt")), "hello");
}

// Each malformed or hostile request, the status it gets and whether the connection
// stays open after it.
TEST_F(HttpTest, AnswersHostileRequestsAndClosesWhereTheStepIsLost) {
  write_text(server().served("f.txt"), "f");
  const std::string auth = basic_field("alice", "secret");
  struct hostile {
    const char* what;
    std::string request;
    unsigned status;
    bool stays_open;
  };
  // Where the end of the request is in doubt, as with two lengths or a broken chunk size, the
  // connection has to close: leftover body bytes could be read as the next request. Errors such as
  // 404, 405 and 414 concern the target or the method, the request itself is understood, and the
  // connection goes on. The last row passes over plain HTTP because the host in Origin equals
  // Host, although the scheme is https.
  const hostile cases[] = {
      {"both lengths", "PUT /s.txt HTTP/1.1\r\nHost: x\r\n" + auth +
                           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, false},
      {"two lengths", "PUT /s.txt HTTP/1.1\r\nHost: x\r\n" + auth + "Content-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
       400, false},
      {"bad chunk size", "PUT /s.txt HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       400, false},
      {"chunked twice", "PUT /s.txt HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: chunked, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       400, false},
      {"another coding", "PUT /s.txt HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: gzip\r\n\r\nabc", 400, false},
      {"space before colon", "GET /f.txt HTTP/1.1\r\nHost: x\r\nTransfer-Encoding : chunked\r\n\r\n", 400, false},
      {"absolute form", "GET http://x/f.txt HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 400, false},
      {"authority form", "CONNECT x:80 HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 400, false},
      {"asterisk form", "OPTIONS * HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 400, false},
      {"encoded dot dot", get("/%2e%2e"), 400, false},
      {"encoded slash", get("/..%2fpasswd"), 400, false},
      {"encoded NUL", get("/f.txt%00"), 400, false},
      {"a control byte", get("/f%0a.txt"), 400, false},
      {"a long name", get("/" + std::string(300, 'n')), 414, true},
      {"a subdirectory", get("/a/f.txt"), 404, true},
      {"unknown method", "BREW /f.txt HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 405, true},
      {"DELETE", "DELETE /f.txt HTTP/1.1\r\nHost: x\r\n" + auth + "\r\n", 405, true},
      {"no Host", "GET /f.txt HTTP/1.1\r\n" + auth + "\r\n", 400, false},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 400, false},
      {"a 64 KiB head", "GET /f.txt HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n",
       431, false},
      {"a bad Authorization", "GET /f.txt HTTP/1.1\r\nHost: x\r\nAuthorization: Basic !!!!\r\n\r\n", 401, false},
      {"cross-site PUT", put("/s.txt", "abc", "alice", "secret", "Origin: https://evil.example\r\n"), 403, false},
      {"same-site PUT", put("/s.txt", "abc", "alice", "secret", "Sec-Fetch-Site: same-site\r\n"), 403, false},
      {"a PUT from no origin", put("/s.txt", "abc", "alice", "secret", "Origin: null\r\n"), 403, false},
      {"a PUT from this origin behind a TLS proxy",
       "PUT /o.txt HTTP/1.1\r\nHost: files.example\r\nOrigin: https://files.example\r\n" + auth +
           "Content-Length: 1\r\n\r\no",
       201, true},
  };
  for (const hostile& c : cases) {
    unique_fd fd = connect_http();
    // A new connection for each row keeps one that was closed, or left out of step, from deciding
    // the result of the next.
    const std::optional<http_answer> a = ask(fd.get(), c.request);
    ASSERT_TRUE(a) << c.what;
    EXPECT_EQ(a->status, c.status) << c.what;
    if (c.stays_open) {
      // A second request is the proof that the server took exactly the first one from the stream:
      // a byte too many or too few would spoil this answer.
      const std::optional<http_answer> next = ask(fd.get(), get("/f.txt"));
      ASSERT_TRUE(next) << c.what << ": the connection did not go on";
      EXPECT_EQ(next->body, "f") << c.what;
    } else {
      EXPECT_TRUE(peer_closed(fd.get())) << c.what;
    }
  }
  // The refused uploads that name a plain file all use s.txt, so this one check covers them; o.txt
  // belongs to the single upload that is accepted.
  EXPECT_FALSE(fs::exists(server().served("s.txt")));
  EXPECT_EQ(read_text(server().served("o.txt")), "o");
  EXPECT_EQ(read_text(server().served("passwd")), passwd);
}

TEST_F(HttpTest, TakesAHeadSentByteByByte) {
  write_text(server().served("f.txt"), "f");
  unique_fd fd = connect_http();
  // Each byte is a send of its own, so the server may find the head in many small pieces and must
  // keep what it has until the blank line arrives.
  for (const char c : get("/f.txt")) ASSERT_TRUE(send_bytes(fd.get(), std::string_view(&c, 1)));
  std::string leftover;
  const std::optional<http_answer> a = read_answer(fd.get(), leftover);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  EXPECT_EQ(a->body, "f");
}

TEST_F(HttpTest, AnswersPipelinedRequestsInOrder) {
  write_text(server().served("a.txt"), "A");
  write_text(server().served("b.txt"), "B");
  unique_fd fd = connect_http();
  ASSERT_TRUE(send_bytes(fd.get(), get("/a.txt") + put("/c.txt", "C") + get("/b.txt")));
  // One variable for all three reads: bytes of the next answer that came along with the current
  // one wait in it and would be lost with a new one.
  std::string leftover;
  // The empty text is the answer to the upload in the middle, which has no body. Its place between
  // A and B shows that the order is kept.
  for (const char* expected : {"A", "", "B"}) {
    const std::optional<http_answer> a = read_answer(fd.get(), leftover);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->body, expected);
  }
  EXPECT_EQ(read_text(server().served("c.txt")), "C");
}

// A long kept connection costs its session no descriptor per request, whatever each
// request becomes: a download, an upload, a refusal.
TEST_F(HttpTest, AKeptConnectionHoldsNoMoreDescriptorsAsItGoesOn) {
  write_text(server().served("f.txt"), "f");
  unique_fd fd = connect_http();
  // Four requests make a round, so serve_rounds reads four answers for each. The 404s belong here
  // because a refusal must not hold a descriptor either.
  const std::string round = get("/f.txt") + put("/u.txt", "u") + get("/missing") + get("/passwd");
  const auto serve_rounds = [&](int rounds) {
    std::string all;
    for (int i = 0; i < rounds; ++i) all += round;
    // The whole batch is sent before the first answer is read. Batches must stay small enough for
    // the answers to fit the socket buffers, or both sides could end up waiting to send.
    if (!send_bytes(fd.get(), all)) return false;
    std::string leftover;
    for (int i = 0; i < rounds * 4; ++i)
      if (!read_answer(fd.get(), leftover)) return false;
    return true;
  };
  const auto descriptors = [&] {
    const std::vector<pid_t> sessions = children_of(server().process().pid());
    // The count is meant for the one session that serves this connection. With none or several
    // there is no telling which to look at, and -1 makes the check on at_start fail.
    if (sessions.size() != 1) return std::ptrdiff_t{-1};
    const fs::path fds = "/proc/" + std::to_string(sessions[0]) + "/fd";
    return std::distance(fs::directory_iterator(fds), fs::directory_iterator());
  };
  // The first rounds let the session open what it opens just once, so that this is part of the
  // count taken before the long run.
  ASSERT_TRUE(serve_rounds(10));
  const std::ptrdiff_t at_start = descriptors();
  ASSERT_GT(at_start, 0);
  // 20 batches of 25 rounds with four requests are 2000 requests, so even a rare leftover
  // descriptor would show in the comparison below.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(serve_rounds(25)) << server().trace();
  EXPECT_EQ(descriptors(), at_start);
  EXPECT_EQ(read_text(server().served("u.txt")), "u");
}

TEST_F(HttpTest, LogsInByTheFormAndOutAgain) {
  const std::string form = "user=alice&password=secret";
  unique_fd fd = connect_http();
  // The Origin matches the Host field, port included, as a browser sends it for a form on the
  // server's own page.
  const std::optional<http_answer> in = ask(
      fd.get(), "POST /.fsrv/login HTTP/1.1\r\nHost: 127.0.0.1:15080\r\nOrigin: http://127.0.0.1:15080\r\n"
                "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                    std::to_string(form.size()) + "\r\n\r\n" + form);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->status, 303u);
  EXPECT_EQ(in->field("location"), "/");
  const std::string cookie = in->field("set-cookie");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  EXPECT_NE(cookie.find("Path=/"), std::string::npos);
  // A browser does not send a Secure cookie back over plain HTTP, so with that attribute the login
  // would be lost here.
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "plain HTTP";
  // The part before the first semicolon is the name and value, which is what a client returns; the
  // attributes after it are for the browser. Sending it behind another cookie below makes the
  // server pick its own out of a list.
  const std::string value = cookie.substr(0, cookie.find(';'));
  const std::optional<http_answer> listed =
      ask(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\nCookie: other=1; " + value + "\r\n\r\n");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200u);
  // A cookie changed by a byte is none.
  std::string forged = value;
  // A last character of 0 becomes 1, and a different one becomes 0, so the forged value differs
  // from the real one whatever the real one ends in.
  forged.back() = forged.back() == '0' ? '1' : '0';
  const std::optional<http_answer> refused = ask(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + forged + "\r\n\r\n");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401u);
  const std::optional<http_answer> out =
      ask(fd.get(), "POST /.fsrv/logout HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->status, 303u);
  // Max-Age=0 tells the browser to drop the cookie. The request above carried no cookie, so a
  // logout is answered without a login.
  EXPECT_NE(out->field("set-cookie").find("Max-Age=0"), std::string::npos);
  // A failed login says why, in the page and for scripts.
  const std::string bad = "user=alice&password=nope";
  const std::optional<http_answer> failed = ask(
      fd.get(), "POST /.fsrv/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(bad.size()) + "\r\n\r\n" + bad);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 401u);
  EXPECT_FALSE(failed->field("x-fsrv-reason").empty());
  EXPECT_EQ(server().trace().find("nope"), std::string::npos) << "a password in the trace";
  // This looks at the whole trace, so it covers the successful login by the form as well.
  EXPECT_EQ(server().trace().find("secret"), std::string::npos) << "a password in the trace";
}

// A request without a login: a script (curl, wget) is challenged for Basic credentials;
// a browser, which says so by Sec-Fetch-Mode, is not: its password dialog would stand in
// front of the login page.
// A refused login that gave no user name is traced with "-" in the user's place, as one
// with no login at all: the trace's fields stay where a reader of it looks for them.
TEST_F(HttpTest, ARefusedLoginWithNoUserNameTracesNoUser) {
  const std::string form = "user=&password=x";
  const std::string requests[] = {
      "GET / HTTP/1.1\r\nHost: x\r\n" + basic_field("", "x") + "\r\n",
      "POST /.fsrv/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " + std::to_string(form.size()) + "\r\n\r\n" + form,
  };
  for (const std::string& request : requests) {
    unique_fd fd = connect_http();
    const std::optional<http_answer> a = ask(fd.get(), request);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401u);
  }
  ASSERT_TRUE(wait_for_text(server().trace_path(), "HTTP 127.0.0.1 - POST /.fsrv/login 401 ")) << server().trace();
  EXPECT_NE(server().trace().find("HTTP 127.0.0.1 - GET / 401 "), std::string::npos) << server().trace();
  // Two spaces after the address would be an empty user field, which would shift the fields that
  // follow for a reader that splits at spaces.
  EXPECT_EQ(server().trace().find("HTTP 127.0.0.1  "), std::string::npos) << server().trace();
}

TEST_F(HttpTest, ChallengesScriptsButShowsABrowserTheLoginPage) {
  struct row {
    const char* who;
    std::string more;
    bool challenged;
  };
  const row rows[] = {
      {"curl", "Accept: */*\r\n", true},
      {"a browser's navigation", "Accept: text/html\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Site: none\r\n", false},
      {"the page's listing fetch", "Accept: application/json\r\nSec-Fetch-Mode: cors\r\n", false},
  };
  for (const row& r : rows) {
    unique_fd fd = connect_http();
    const std::optional<http_answer> a = ask(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\n" + r.more + "\r\n");
    ASSERT_TRUE(a) << r.who;
    EXPECT_EQ(a->status, 401u) << r.who;
    // Both sides are negated: the field must be absent exactly where the row expects no challenge.
    // The login form is in the body in all three rows.
    EXPECT_EQ(a->field("www-authenticate").empty(), !r.challenged) << r.who;
    EXPECT_NE(a->body.find("action=\"/.fsrv/login\""), std::string::npos) << r.who;
  }
}

// Under Referrer-Policy: no-referrer a browser's own form post carries Origin: null; its
// Sec-Fetch-Site says whether it comes from this server's page.
TEST_F(HttpTest, TakesABrowsersOwnFormPostWhoseOriginIsNull) {
  struct row {
    const char* what;
    std::string more;
    unsigned status;
  };
  // Origin: null is accepted with Sec-Fetch-Site: same-origin and refused without it. An Origin
  // that names another site is refused even if the second field claims the same origin.
  const row rows[] = {
      {"null, same origin", "Origin: null\r\nSec-Fetch-Site: same-origin\r\n", 303},
      {"null, from another site", "Origin: null\r\nSec-Fetch-Site: cross-site\r\n", 403},
      {"null, nothing more", "Origin: null\r\n", 403},
      {"another origin, same origin claimed", "Origin: https://evil.example\r\nSec-Fetch-Site: same-origin\r\n", 403},
  };
  const std::string form = "user=alice&password=secret";
  for (const row& r : rows) {
    unique_fd fd = connect_http();
    const std::optional<http_answer> a =
        ask(fd.get(), "POST /.fsrv/login HTTP/1.1\r\nHost: 127.0.0.1:15080\r\n" + r.more +
                          "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                          std::to_string(form.size()) + "\r\n\r\n" + form);
    ASSERT_TRUE(a) << r.what;
    EXPECT_EQ(a->status, r.status) << r.what;
  }
}

// The page's script, style sheet and icon, built into the server: for anyone (the login
// page uses them), with an ETag that gives 304 while they stay the same.
TEST_F(HttpTest, ServesThePagesOwnFilesToAnyone) {
  struct row {
    const char* path;
    const char* type;
    const char* holds;
  };
  for (const row r : {row{"/.fsrv/page.js", "text/javascript; charset=utf-8", "'use strict';"},
                      row{"/.fsrv/page.css", "text/css; charset=utf-8", "prefers-color-scheme: dark"},
                      row{"/.fsrv/favicon.svg", "image/svg+xml", "<svg"}}) {
    unique_fd fd = connect_http();
    const std::optional<http_answer> a = ask(fd.get(), "GET " + std::string(r.path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a) << r.path;
    EXPECT_EQ(a->status, 200u) << r.path;
    EXPECT_EQ(a->field("content-type"), r.type) << r.path;
    EXPECT_NE(a->body.find(r.holds), std::string::npos) << r.path;
    const std::string etag = a->field("etag");
    // Two quotes and 32 characters between them make 34.
    ASSERT_EQ(etag.size(), 34u) << r.path;  // a quoted digest
    const std::optional<http_answer> again =
        ask(fd.get(), "GET " + std::string(r.path) + " HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag + "\r\n\r\n");
    ASSERT_TRUE(again) << r.path;
    EXPECT_EQ(again->status, 304u) << r.path;
    EXPECT_EQ(again->body, "") << r.path;
    // Sent with a valid login that may upload, so that the 405 is about the path and not about
    // missing rights.
    const std::optional<http_answer> put = ask(
        fd.get(), "PUT " + std::string(r.path) + " HTTP/1.1\r\nHost: x\r\n" + basic_field("alice", "secret") +
                      "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(put) << r.path;
    EXPECT_EQ(put->status, 405u) << r.path;
  }
  unique_fd fd = connect_http();
  const std::optional<http_answer> none = ask(fd.get(), "GET /.fsrv/other.js HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(none);
  // Names under /.fsrv/ are answered before a login is asked for: an unknown one gets 404 here,
  // not 401.
  EXPECT_EQ(none->status, 404u);
}

// The session cookie of a login by the form, or an empty text.
std::string cookie_of(std::string_view user, std::string_view password) {
  // The texts go into the form as they are, without percent-encoding, so callers must not pass
  // characters such as & or + that have a meaning there.
  const std::string form = "user=" + std::string(user) + "&password=" + std::string(password);
  unique_fd fd = connect_http();
  const std::optional<http_answer> in = ask(
      fd.get(), "POST /.fsrv/login HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(form.size()) +
                    "\r\n\r\n" + form);
  if (!in || in->status != 303) return {};
  const std::string cookie = in->field("set-cookie");
  return cookie.substr(0, cookie.find(';'));
}

TEST_F(HttpTest, ACookieHoldsWhileThePasswordLineStaysAndTellsItsRight) {
  const std::string alice = cookie_of("alice", "secret");
  const std::string bob = cookie_of("bob", "hunter2");
  ASSERT_FALSE(alice.empty());
  ASSERT_FALSE(bob.empty());
  unique_fd fd = connect_http();
  // Returns the status, or 0 without an answer, which equals no real status. If the answer ends
  // the connection, as a refused upload may, a new one is made for the next call.
  const auto put_with = [&fd](const std::string& cookie) {
    const std::optional<http_answer> a = ask(
        fd.get(), "PUT /c.txt HTTP/1.1\r\nHost: x\r\nCookie: " + cookie + "\r\nContent-Length: 1\r\n\r\nc");
    if (a && !a->keep_alive) fd = connect_http();
    return a ? a->status : 0u;
  };
  EXPECT_EQ(put_with(bob), 403u) << "bob is no special user";
  EXPECT_EQ(put_with(alice), 201u);
  // A new password for alice: her cookie is of a line that is gone.
  write_text(server().served("passwd"), "alice changed s\nbob hunter2 u\n");
  // The password file was changed while the server runs and without a restart, so the cookie must
  // be checked against the current line: the same value that gave 201 before gives 401 now.
  EXPECT_EQ(put_with(alice), 401u);
  const std::optional<http_answer> listed = ask(fd.get(), "GET / HTTP/1.1\r\nHost: x\r\nCookie: " + bob + "\r\n\r\n");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200u) << "bob's line is the same";
}

TEST_F(HttpTest, TracesOneLinePerRequest) {
  write_text(server().served("t.txt"), "0123456789");
  unique_fd fd = connect_http();
  ASSERT_TRUE(ask(fd.get(), get("/t.txt")));
  ASSERT_TRUE(ask(fd.get(), get("/missing%20file")));
  // The last number is the size of the body, the ten digits of t.txt. In the next line the target
  // stays percent-encoded as it was sent, so a space in a name does not split the field.
  ASSERT_TRUE(wait_for_text(server().trace_path(), "\nHTTP 127.0.0.1 alice GET /t.txt 200 10\n"));
  ASSERT_TRUE(wait_for_text(server().trace_path(), "\nHTTP 127.0.0.1 alice GET /missing%20file 404 "));
}

class HttpLimits : public HttpTest {
  std::string extra_config() const override { return "LOGIN_TIMEOUT=1\nIDLE_TIMEOUT=1\n"; }
};

// The head is left unfinished and nothing more is sent. The wait of ten seconds is far longer than
// the limit of one, so a slow machine does not fail the test.
TEST_F(HttpLimits, ClosesAHeadTrickledPastTheLoginLimit) {
  unique_fd fd = connect_http();
  ASSERT_TRUE(send_bytes(fd.get(), "GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(peer_closed(fd.get(), 10000ms));
  EXPECT_TRUE(wait_for_text(server().trace_path(), "no whole request within 1 seconds"));
}

TEST_F(HttpLimits, ClosesAnIdleKeptConnection) {
  write_text(server().served("f.txt"), "f");
  unique_fd fd = connect_http();
  // After a complete answer the limit for an idle connection applies, not the one for a head that
  // stays unfinished; the two leave different reasons in the trace.
  ASSERT_TRUE(ask(fd.get(), get("/f.txt")));
  EXPECT_TRUE(peer_closed(fd.get(), 10000ms));
  EXPECT_TRUE(wait_for_text(server().trace_path(), "no request for 1 seconds"));
}

class HttpPenalties : public HttpTest {
  // The tests of this fixture expect a single connection that was held without a login to be
  // enough for a refusal of its address.
  std::string extra_config() const override {
    return "LOGIN_TIMEOUT=1\nPENALTY_NO_LOGIN=60\nPENALTY_MIN=1\nPENALTY_FAILED_LOGIN=60\n";
  }
};

// A browser that has not logged in yet fetches the login page and lets the connection
// idle: it was served, not holding a place, and its address is not penalised for it.
// One that only holds the connection is, as a client of the file service is.
TEST_F(HttpPenalties, PenalisesHoldingAPlaceButNotBeingServedWithoutALogin) {
  {
    unique_fd page = connect_http();
    const std::optional<http_answer> a = ask(page.get(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 401u);
    EXPECT_TRUE(peer_closed(page.get(), 10000ms));  // the login limit
  }
  // What a session owes is counted when it has ended and been collected, so a connection made
  // earlier could get in before a penalty applied and prove nothing.
  ASSERT_TRUE(wait_until_ended_sessions(server()));
  unique_fd next = connect_http();
  const std::optional<http_answer> b = ask(next.get(), get("/"));
  ASSERT_TRUE(b) << server().trace();
  EXPECT_EQ(b->status, 200u);
  // This session has to end as well, because the wait below needs a moment in which no session
  // runs.
  next.reset();
  ASSERT_TRUE(wait_until_ended_sessions(server()));
  {
    unique_fd holder = connect_http();
    // An unfinished head is a place held without a request being served, unlike the finished
    // request above that got its 401.
    ASSERT_TRUE(send_bytes(holder.get(), "GET / HT"));
    EXPECT_TRUE(peer_closed(holder.get(), 10000ms));
  }
  ASSERT_TRUE(wait_until_ended_sessions(server()));
  unique_fd refused = connect_http();
  ASSERT_TRUE(send_bytes(refused.get(), get("/")));
  EXPECT_TRUE(peer_closed(refused.get(), 10000ms));
  EXPECT_TRUE(wait_for_text(server().trace_path(), "sessions held without a login"));
}

// A browser opens spare connections beside the one it uses, and may never send a byte on
// them: while its user is logged in on another connection from the same address, such a
// connection ending at the login limit is no reason to refuse that user.
TEST_F(HttpPenalties, ASpareConnectionBesideALoggedInOneCostsNothing) {
  write_text(server().served("f.txt"), "f");
  unique_fd used = connect_http();
  const std::optional<http_answer> a = ask(used.get(), get("/f.txt"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200u);
  {
    unique_fd spare = connect_http();
    EXPECT_TRUE(peer_closed(spare.get(), 10000ms));  // the login limit
  }
  // The spare session said it ended before it closed: the listener takes in what it owes
  // before it takes the next client.
  unique_fd next = connect_http();
  // The sessions cannot be waited for here, as the used connection stays open during the whole
  // test. This answer itself shows that the address was not refused.
  const std::optional<http_answer> b = ask(next.get(), get("/f.txt"));
  ASSERT_TRUE(b) << server().trace();
  EXPECT_EQ(b->status, 200u);
  EXPECT_EQ(server().trace().find("sessions held without a login"), std::string::npos) << server().trace();
  const std::optional<http_answer> c = ask(used.get(), get("/f.txt"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->body, "f");
}

class SharedPlaces : public HttpTest {
  std::string extra_config() const override { return "MAX_CLIENTS=2\n"; }
};

TEST_F(SharedPlaces, CountsClientsOfBothPortsTogether) {
  write_text(server().served("f.txt"), "f");
  unique_fd file_client = connect_loopback(file_port);
  ASSERT_TRUE(log_in(file_client.get(), "alice", "secret"));
  unique_fd web_client = connect_http();
  // The connection is kept after the answer, so this client goes on holding its place although it
  // has nothing outstanding.
  ASSERT_TRUE(ask(web_client.get(), get("/f.txt")));
  // Both places are taken: a third client, of either port, waits.
  unique_fd waiting = connect_http();
  ASSERT_TRUE(send_bytes(waiting.get(), get("/f.txt")));
  // The connect and the send succeed because the kernel completes the connection before the server
  // accepts it, so the silence afterwards is what shows the wait.
  EXPECT_TRUE(nothing_arrives(waiting.get()));
  // This frees one place, and the request that was sent earlier is then answered without being
  // sent again.
  file_client.reset();
  std::string leftover;
  const std::optional<http_answer> a = read_answer(waiting.get(), leftover);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->body, "f");
}

class SharedBrake : public HttpTest {
  // With four places in all, two clients would fit; it is the limit of one client without a login
  // that refuses the second.
  std::string extra_config() const override { return "MAX_CLIENTS=4\nMAX_UNAUTHENTICATED=1\n"; }
};

// The places for clients not logged in yet are one pool for both ports: a client of either
// that holds the one place keeps out a new client of the other.
TEST_F(SharedBrake, ClientsNotLoggedInAreCountedAcrossBothPorts) {
  // The line breaks at both ends make this match a complete line. It is counted, first to 1 and
  // then to 2, so that the refusal on the file port is not taken for the one on the HTTP port.
  const std::string refused = "\nRefused 127.0.0.1: 1 sessions not logged in yet\n";
  {
    unique_fd browser = connect_http();
    ASSERT_TRUE(send_bytes(browser.get(), "GET / HT"));
    // Taken in first: the listener would take two clients that come at once in either order.
    ASSERT_TRUE(wait_for_text(server().trace_path(), "The Client 127.0.0.1 is connected...\n"));
    unique_fd client = server().connect();
    EXPECT_TRUE(peer_closed(client.get()));
    ASSERT_TRUE(wait_for_count(server().trace_path(), refused, 1)) << server().trace();
  }
  // The place is free again once the first session has been collected; without the wait the next
  // client could be refused in its turn.
  ASSERT_TRUE(wait_until_ended_sessions(server()));
  unique_fd client = server().connect();
  ASSERT_TRUE(send_bytes(client.get(), user_request("alice")));
  // Only the user name has been sent and accepted. The password is still missing, so this client
  // holds the one place for those not logged in.
  ASSERT_EQ(recv_exact(client.get(), 6), suc_reply);
  unique_fd browser = connect_http();
  EXPECT_TRUE(peer_closed(browser.get()));
  EXPECT_TRUE(wait_for_count(server().trace_path(), refused, 2)) << server().trace();
}

class ManyClients : public HttpTest {
  // Both limits are raised, since a client counts as not logged in until its first request has
  // been checked and many of them arrive together.
  std::string extra_config() const override { return "MAX_CLIENTS=1024\nMAX_UNAUTHENTICATED=1024\n"; }
};

TEST_F(ManyClients, Holds1024KeptConnections) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // 1024 sockets and some room for the other descriptors of this process. The hard limit decides,
  // as a process may raise its soft limit up to that but not beyond.
  if (limit.rlim_max < 1200) GTEST_SKIP() << "the descriptor limit is below 1200";
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
  write_text(server().served("f.txt"), "f");
  std::vector<unique_fd> clients;
  // The clients connect and send before a single answer is read, so their connections are open at
  // the same time.
  for (int i = 0; i < 1024; ++i) {
    clients.push_back(connect_http());
    ASSERT_TRUE(clients.back()) << i;
    ASSERT_TRUE(send_bytes(clients.back().get(), get("/f.txt"))) << i;
  }
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < clients.size(); ++i) {
      std::string leftover;
      const std::optional<http_answer> a = read_answer(clients[i].get(), leftover, false, 60000ms);
      ASSERT_TRUE(a) << i;
      ASSERT_EQ(a->body, "f") << i;
      // The first round sends a second request on each connection and the second round reads its
      // answer, which shows that the server kept all of them.
      if (round == 0) {
        ASSERT_TRUE(send_bytes(clients[i].get(), get("/f.txt"))) << i;
      }
    }
  }
}

TEST(HttpSettings, ServesNoHttpWithoutTlsOrPlainAllowed) {
  running_server server(passwd, file_port,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\nHTTP_PORT=15080\n");
  ASSERT_TRUE(server.ready());
  // The server still becomes ready and says why the HTTP port is missing: the setting costs it the
  // HTTP front end, not its start.
  EXPECT_NE(server.errors().find("no HTTP is served"), std::string::npos);
  EXPECT_FALSE(connect_loopback(http_port, 200ms));
}

TEST(HttpSettings, ServesBothPortsOneClientAfterAnother) {
  running_server server(passwd, file_port,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\nHTTP_PORT=15080\nHTTP_PLAIN=1\nFAILED_LOGIN_DELAY=0\n");
  ASSERT_TRUE(server.ready());
  write_text(server.served("f.txt"), "f");
  for (int round = 0; round < 2; ++round) {
    {
      unique_fd web = connect_http();
      // Connection: close ends this session after one answer. Together with the quit request
      // below, it makes each client leave before the next one comes, and the second round shows
      // that the listener goes on after both kinds.
      const std::optional<http_answer> a = ask(web.get(), get("/f.txt", "Connection: close\r\n"));
      ASSERT_TRUE(a) << round;
      EXPECT_EQ(a->body, "f");
      EXPECT_TRUE(peer_closed(web.get()));
    }
    unique_fd file_client = connect_loopback(file_port);
    EXPECT_TRUE(log_in(file_client.get(), "alice", "secret")) << round;
    ASSERT_TRUE(send_bytes(file_client.get(), quit_request));
    EXPECT_TRUE(peer_closed(file_client.get()));
  }
  EXPECT_NE(server.errors().find("HTTP_PLAIN=1: serving plain HTTP on port 15080"), std::string::npos);
}

TEST(HttpSettings, ServesHttpsWithTheServersCertificate) {
  temp_dir certs;
  test_pki pki(certs);
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(pki.issue("server", "127.0.0.1"));
  running_server server(passwd, file_port,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\nHTTP_PORT=15080\nMAX_CLIENTS=4\n" + pki.settings("server"));
  ASSERT_TRUE(server.ready());
  write_text(server.served("f.txt"), "secure");
  child_process curl({"/usr/bin/curl", "-sS", "--cacert", pki.ca(), "-u", "alice:secret", "-o", certs / "got",
                      "https://127.0.0.1:15080/f.txt"},
                     certs.path().string(), certs / "curl.out", certs / "curl.err");
  const std::optional<int> status = curl.wait_exit(30000ms);
  ASSERT_TRUE(status);
  // 127 is the usual status for a program that could not be started, so a machine without curl
  // skips the test and does not fail it.
  if (*status == 127) GTEST_SKIP() << "no curl";
  ASSERT_EQ(*status, 0) << read_text(certs / "curl.err");
  EXPECT_EQ(read_text(certs / "got"), "secure");
}

// Over HTTPS the session cookie is Secure: a browser never sends it over plain HTTP.
TEST(HttpSettings, TheCookieIsSecureOverHttps) {
  temp_dir certs;
  test_pki pki(certs);
  ASSERT_TRUE(pki.ok());
  ASSERT_TRUE(pki.issue("server", "127.0.0.1"));
  running_server server(passwd, file_port,
                        "PORT_NO=15001\nPASSWORD_FILE=passwd\nHTTP_PORT=15080\nMAX_CLIENTS=4\nFAILED_LOGIN_DELAY=0\n" +
                            pki.settings("server"));
  ASSERT_TRUE(server.ready());
  // The --data option makes this a POST with the type of a form, and -D stores the head of the
  // answer in a file, where the cookie can be read.
  child_process curl({"/usr/bin/curl", "-sS", "--cacert", pki.ca(), "-D", certs / "head", "-o", "/dev/null",
                      "-H", "Origin: https://127.0.0.1:15080", "--data", "user=alice&password=secret",
                      "https://127.0.0.1:15080/.fsrv/login"},
                     certs.path().string(), certs / "curl.out", certs / "curl.err");
  const std::optional<int> status = curl.wait_exit(30000ms);
  ASSERT_TRUE(status);
  if (*status == 127) GTEST_SKIP() << "no curl";
  ASSERT_EQ(*status, 0) << read_text(certs / "curl.err");
  const std::string head = read_text(certs / "head");
  // Without --fail curl exits with 0 for an error status too, so the status has to be read from
  // the head. Position 0 means that the head starts with it.
  EXPECT_EQ(head.find("HTTP/1.1 303"), 0u) << head;
  const std::size_t cookie = head.find("Set-Cookie: fsrv_session=");
  ASSERT_NE(cookie, std::string::npos) << head;
  // Just the one field line is cut out, so the attributes must stand on the cookie itself and not
  // somewhere else in the head.
  const std::string line = head.substr(cookie, head.find("\r\n", cookie) - cookie);
  EXPECT_NE(line.find("; Secure"), std::string::npos) << line;
  EXPECT_NE(line.find("; HttpOnly"), std::string::npos) << line;
}

}  // namespace

}  // namespace fsrv::test
