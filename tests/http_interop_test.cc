// The HTTP front end with the tools people fetch and send files with: curl, wget and
// Python's http.client, over plain HTTP and over HTTPS.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/certs.h"
#include "support/harness.h"
#include "support/http_peer.h"

namespace fsrv::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs curl, wget and a Python script as child processes against a real server and compares the
// files they fetch and send byte for byte. SetUp starts the server, over TLS or plain HTTP as the
// bool parameter says, and run() launches a tool in a work directory that also holds the
// certificates and the results. curl() builds the argument list, and cut_download() leaves the
// partial file that a tool is then asked to continue. The file a tool writes must be read after
// run() returns, since run() waits for the exit.
constexpr std::string_view passwd = "alice secret s\nbob hunter2 u\n";

// Each test runs once over plain HTTP and once over HTTPS.
class Interop : public ::testing::TestWithParam<bool> {
 protected:
  // A skip or a fatal failure in here keeps googletest from running the test body, so server() is
  // not reached while server_ is still empty.
  void SetUp() override {
    for (const char* tool : {"/usr/bin/curl", "/usr/bin/wget", "/usr/bin/python3"})
      if (!fs::exists(tool)) GTEST_SKIP() << tool << " is not installed (scripts/install-deps web)";
    std::string settings = "PORT_NO=15001\nPASSWORD_FILE=passwd\nHTTP_PORT=15080\nMAX_CLIENTS=8\nFAILED_LOGIN_DELAY=0\n";
    if (tls()) {
      ASSERT_TRUE(pki_.ok());
      ASSERT_TRUE(pki_.issue("server", "127.0.0.1"));
      settings += pki_.settings("server");
    } else {
      settings += "HTTP_PLAIN=1\n";
    }
    server_.emplace(passwd, 15001, settings);
    ASSERT_TRUE(server_->ready());
  }
  bool tls() const { return GetParam(); }
  std::string url(std::string_view name) const {
    return std::string(tls() ? "https" : "http") + "://127.0.0.1:15080/" + std::string(name);
  }
  running_server& server() { return *server_; }
  std::string work(std::string_view name) const { return work_ / std::string(name); }

  // Runs a tool in the work directory; its exit status, its output in out.
  int run(std::vector<std::string> argv, std::string* out = nullptr) {
    const std::string stdout_path = work("tool.out");
    // Output of an earlier run goes first, so that a tool which writes nothing is not credited
    // with the text of the one before.
    fs::remove(stdout_path);
    child_process tool(argv, work_.path().string(), stdout_path, work("tool.err"));
    const std::optional<int> status = tool.wait_exit(60000ms);
    if (out) *out = read_text(stdout_path);
    // A timeout counts as a failure too and comes back as -1. The failure is not fatal, so the
    // caller goes on to its own checks.
    if (!status || *status != 0) ADD_FAILURE() << argv[0] << ": " << read_text(work("tool.err"));
    return status.value_or(-1);
  }
  std::vector<std::string> curl(std::vector<std::string> args) const {
    std::vector<std::string> argv{"/usr/bin/curl", "-sS", "--fail", "-u", "alice:secret"};
    if (tls()) argv.insert(argv.end(), {"--cacert", pki_.ca()});
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  // The first size bytes of name, taken by a client that then goes away mid-body.
  void cut_download(std::string_view name, std::size_t size, const std::string& into) {
    std::optional<protocol::connection> conn;
    if (tls()) {
      std::string reason;
      conn = tls_connect(pki_.ca(), reason, "127.0.0.1", 15080);
      ASSERT_TRUE(conn) << reason;
    } else {
      conn.emplace(connect_loopback(15080));
    }
    // An ASSERT in this helper returns from the helper alone: the calling test continues and then
    // fails where it compares the contents.
    ASSERT_TRUE(conn->send_all("GET /" + std::string(name) + " HTTP/1.1\r\nHost: x\r\n" +
                               basic_field("alice", "secret") + "\r\n"));
    // The head a byte at a time, so that nothing of the body is taken with it.
    std::string head;
    char byte = 0;
    while (!head.ends_with("\r\n\r\n") && head.size() < 4096) {
      ASSERT_EQ(conn->receive(&byte, 1), 1) << head;
      head += byte;
    }
    ASSERT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
    std::string part(size, '\0');
    // One receive may give fewer bytes than asked for, so the loop adds them up until exactly size
    // bytes are there.
    for (std::size_t got = 0; got < size;) {
      const ssize_t n = conn->receive(part.data() + got, size - got);
      ASSERT_GT(n, 0);
      got += static_cast<std::size_t>(n);
    }
    if (!tls()) {
      // The connection keeps its own descriptor, so a duplicate of it is handed over for the
      // reset. Both stand for the same socket.
      unique_fd fd(::dup(conn->fd()));
      close_with_reset(fd);
    }
    write_text(into, part);
  }

 private:
  // The order matters: pki_ is built from work_, and server_, declared last, is destroyed first,
  // while the directory and the certificates still exist.
  temp_dir work_;
  test_pki pki_{work_};
  std::optional<running_server> server_;
};

TEST_P(Interop, CurlDownloadsUploadsAndAsksForTheHead) {
  const std::string content = plain_content(3 << 20, 11);
  write_text(server().served("data.bin"), content);
  EXPECT_EQ(run(curl({"-o", work("got.bin"), url("data.bin")})), 0);
  EXPECT_TRUE(read_text(work("got.bin")) == content);
  std::string head;
  EXPECT_EQ(run(curl({"-I", url("data.bin")}), &head), 0);
  // 3 << 20 is 3145728, the length of the stored content.
  EXPECT_NE(head.find("Content-Length: 3145728"), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-Encoding"), std::string::npos) << head;
  write_text(work("up.bin"), content.substr(1000));
  EXPECT_EQ(run(curl({"-T", work("up.bin"), url("sent.bin")})), 0);
  EXPECT_TRUE(read_text(server().served("sent.bin")) == content.substr(1000));
  // The listing as a script reads it.
  std::string listing;
  EXPECT_EQ(run(curl({"-H", "Accept: application/json", url("")}), &listing), 0);
  EXPECT_NE(listing.find("\"name\":\"sent.bin\""), std::string::npos) << listing;
  // A wrong password: curl says so by its exit status.
  std::vector<std::string> wrong = curl({"-o", work("none"), url("data.bin")});
  // Index 4 is the login in both modes: curl() puts the program, -sS, --fail and -u before it and
  // inserts --cacert after it.
  wrong[4] = "alice:wrong";
  // Started directly, since run() would report the expected failure. With --fail, curl exits with
  // 22 when the status is 400 or more.
  child_process refused(wrong, work("").c_str(), work("refused.out"), work("refused.err"));
  EXPECT_EQ(refused.wait_exit(60000ms), std::optional<int>(22));
}

TEST_P(Interop, CurlAndWgetContinueACutDownloadByteExact) {
  const std::string content = plain_content(6 << 20, 12);
  write_text(server().served("big.bin"), content);
  cut_download("big.bin", 1 << 20, work("by-curl.bin"));
  // With "-C -" curl takes the offset from the size of the output file: 1048576 bytes are there,
  // so it asks for the remaining 5 MiB of the 6.
  EXPECT_EQ(run(curl({"-C", "-", "-o", work("by-curl.bin"), url("big.bin")})), 0);
  EXPECT_TRUE(read_text(work("by-curl.bin")) == content);
  // wget gets no -O here: it continues the file in its working directory that has the last part of
  // the URL as its name, so the piece must be called big.bin.
  cut_download("big.bin", 2 << 20, work("big.bin"));
  std::vector<std::string> wget{"/usr/bin/wget", "-q", "-c", "--user=alice", "--password=secret"};
  if (tls()) wget.push_back("--ca-certificate=" + work("ca.pem"));
  wget.push_back(url("big.bin"));
  EXPECT_EQ(run(wget), 0);
  EXPECT_TRUE(read_text(work("big.bin")) == content);
}

TEST_P(Interop, WgetDownloads) {
  const std::string content = plain_content(1 << 20, 13);
  write_text(server().served("w.bin"), content);
  std::vector<std::string> argv{"/usr/bin/wget", "-q", "--user=alice", "--password=secret", "-O", work("w.bin")};
  if (tls()) argv.push_back("--ca-certificate=" + (fs::path(work("")) / "ca.pem").string());
  argv.push_back(url("w.bin"));
  EXPECT_EQ(run(argv), 0);
  EXPECT_TRUE(read_text(work("w.bin")) == content);
}

TEST_P(Interop, PythonsHttpClientKeepsOneConnectionForSeveralRequests) {
  const std::string content = plain_content(200000, 14);
  write_text(server().served("p.bin"), content);
  // Each answer is read to its end before the next request, as http.client refuses to send another
  // while one is outstanding. The prints give one line per request, which the test compares as a
  // whole.
  const std::string script = R"(
import base64, hashlib, http.client, ssl, sys
tls, cafile = sys.argv[1] == "1", sys.argv[2]
if tls:
    conn = http.client.HTTPSConnection("127.0.0.1", 15080, context=ssl.create_default_context(cafile=cafile))
else:
    conn = http.client.HTTPConnection("127.0.0.1", 15080)
auth = {"Authorization": "Basic " + base64.b64encode(b"alice:secret").decode()}
conn.request("GET", "/p.bin", headers=auth)
r = conn.getresponse(); body = r.read()
print(r.status, hashlib.sha256(body).hexdigest())
conn.request("PUT", "/py.txt", body=b"from python", headers=auth)
r = conn.getresponse(); r.read(); print(r.status)
conn.request("GET", "/", headers=dict(auth, Accept="application/json"))
r = conn.getresponse(); import json; names = [e["name"] for e in json.loads(r.read())]
print(r.status, sorted(names))
)";
  write_text(work("client.py"), script);
  std::string out;
  ASSERT_EQ(run({"/usr/bin/python3", work("client.py"), tls() ? "1" : "0", work("ca.pem")}, &out), 0);
  std::string digest_out;
  write_text(work("content.bin"), content);
  ASSERT_EQ(run({"/usr/bin/sha256sum", work("content.bin")}, &digest_out), 0);
  // sha256sum prints 64 hexadecimal digits and then the file name, so the first 64 characters are
  // the digest.
  const std::string digest = digest_out.substr(0, 64);
  // The listing must hold just these two names: config and passwd lie in the same directory and
  // would show up here if they were listed.
  EXPECT_EQ(out, "200 " + digest + "\n201\n200 ['p.bin', 'py.txt']\n");
  EXPECT_EQ(read_text(server().served("py.txt")), "from python");
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, Interop, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Https" : "Http"; });

}  // namespace

}  // namespace fsrv::test
