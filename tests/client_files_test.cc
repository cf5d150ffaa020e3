// The client's listing, download and upload entries, run as the real program with
// scripted input against scripted stand-ins for the port announcer and the file service
// (where the exact bytes matter) and against the real server.
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view request_end{"<EOC>\0", 6};
// User name and password lines; the scripted service accepts any.
const std::string login_lines = "someone\nsecret\n";
// The client's connection set-up alone takes 14 s of fixed waits.
constexpr milliseconds client_lifetime = 90000ms;

// The service side of one connection: reads through a buffer, so that what arrives
// after the bytes one step takes is there for the next.
class peer {
 public:
  explicit peer(base::unique_fd fd) : fd_(std::move(fd)) {}

  bool send(std::string_view bytes) { return send_bytes(fd_.get(), bytes); }

  // The next n bytes, or fewer when the client closes or timeout passes.
  std::string take(std::size_t n, milliseconds timeout = 5000ms) {
    fill_until([&] { return buffered_.size() >= n; }, timeout);
    return cut(std::min(n, buffered_.size()));
  }

  // The bytes up to and including the first delim, or all that came when it never did.
  std::string take_through(std::string_view delim, milliseconds timeout = 5000ms) {
    std::size_t at = std::string::npos;
    fill_until([&] { return (at = buffered_.find(delim)) != std::string::npos; }, timeout);
    return cut(at == std::string::npos ? buffered_.size() : at + delim.size());
  }

 private:
  template <typename Done>
  void fill_until(Done done, milliseconds timeout) {
    const auto deadline = clock_type::now() + timeout;
    char buf[65536];
    while (!done()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - clock_type::now());
      pollfd p{fd_.get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return;
      const ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
      if (n <= 0) return;
      buffered_.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string cut(std::size_t n) {
    std::string head = buffered_.substr(0, n);
    buffered_.erase(0, n);
    return head;
  }

  base::unique_fd fd_;
  std::string buffered_;
};

// The port announcer as the client meets it: sends "01" to one connection and closes.
class fake_announcer {
 public:
  fake_announcer() : listener_(listen_on(15000)), thread_([this] {
    base::unique_fd c = accept_within(listener_.get(), 30000ms);
    if (!c) return ADD_FAILURE() << "the client never asked the announcer";
    send_bytes(c.get(), "01");
  }) {}
  ~fake_announcer() { thread_.join(); }

 private:
  base::unique_fd listener_;
  std::thread thread_;
};

// The file service, scripted: accepts one client on port 15001, answers its user name and
// password with "<SUC>", then runs script on the connection and closes it.
class fake_service {
 public:
  explicit fake_service(std::function<void(peer&)> script)
      : listener_(listen_on(15001)), thread_([this, script = std::move(script)] {
          if (!listener_) return ADD_FAILURE() << "cannot listen on port 15001";
          base::unique_fd c = accept_within(listener_.get(), 60000ms);
          if (!c) return ADD_FAILURE() << "the client never connected";
          peer p(std::move(c));
          for (char letter : {'u', 'p'}) {
            EXPECT_EQ(p.take(50, 10000ms).substr(0, 1), std::string(1, letter));
            p.send(suc_reply);
          }
          script(p);
        }) {}
  ~fake_service() { thread_.join(); }

 private:
  base::unique_fd listener_;
  std::thread thread_;
};

// Answers the next request, which must be a download of name, with the given sends.
void answer_download(peer& p, std::string_view name, const std::vector<std::string>& sends) {
  EXPECT_EQ(p.take_through(request_end), file_request('r', name));
  for (const std::string& bytes : sends) {
    p.send(bytes);
    std::this_thread::sleep_for(50ms);  // so that each send arrives as a receive of its own
  }
}

// Takes the next request, which must be an upload of name, accepts it and checks that the
// stream is exactly content and the marker.
void accept_upload(peer& p, std::string_view name, const std::string& content,
                   milliseconds before_reading = 0ms) {
  EXPECT_EQ(p.take_through(request_end), file_request('w', name));
  p.send(suc_reply);
  std::this_thread::sleep_for(before_reading);
  const std::string got = p.take_through(marker_bytes, 30000ms);
  EXPECT_EQ(got.size(), content.size() + marker_bytes.size()) << name;
  EXPECT_TRUE(got == content + std::string(marker_bytes)) << name;
}

// A pseudo-terminal; the client gets its far end as the error output, and a thread
// collects what the client writes there.
class pty_capture {
 public:
  pty_capture() : master_(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC)) {
    if (!master_ || ::grantpt(master_.get()) != 0 || ::unlockpt(master_.get()) != 0)
      ADD_FAILURE() << "no pseudo-terminal";
    path_ = ::ptsname(master_.get());
    // Held open, so that the terminal is never hung up between the client's writes.
    slave_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
    reader_ = std::thread([this] {
      char buf[4096];
      while (!stop_) {
        pollfd p{master_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) != 1) continue;
        const ssize_t n = ::read(master_.get(), buf, sizeof buf);
        if (n <= 0) return;
        const std::lock_guard lock(mutex_);
        text_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  ~pty_capture() {
    stop_ = true;
    reader_.join();
  }
  const std::string& path() const { return path_; }
  std::string text() {
    const std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  base::unique_fd master_;
  base::unique_fd slave_;
  std::string path_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::string text_;
  std::thread reader_;
};

// The real client, against 127.0.0.1, working in a directory of its own.
class client_run {
 public:
  client_run() { fs::create_directory(cwd()); }
  std::string cwd() const { return dir_ / "cwd"; }
  std::string local(std::string_view name) const { return cwd() + "/" + std::string(name); }
  std::string out() const { return read_text(dir_ / "out.log"); }

  void start(const std::string& stderr_path = {}) {
    process_.emplace(std::vector<std::string>{client_binary(), "127.0.0.1"}, cwd(),
                     dir_ / "out.log", stderr_path.empty() ? dir_ / "err.log" : stderr_path);
  }
  bool type(std::string_view text) { return process_->write_stdin(text); }
  std::optional<int> wait_exit() { return process_->wait_exit(client_lifetime); }
  bool shows(std::string_view text, milliseconds timeout = 30000ms) const {
    return wait_for_text(dir_ / "out.log", text, timeout);
  }

  std::set<std::string> local_names() const {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(cwd())) names.insert(entry.path().filename());
    return names;
  }

 private:
  temp_dir dir_;
  std::optional<child_process> process_;
};

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Random bytes, with any end marker broken up (the service would refuse such a file).
std::string random_content(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  for (std::size_t at = s.find(marker_bytes); at != std::string::npos; at = s.find(marker_bytes, at))
    s[at + 5] = 'x';
  return s;
}

TEST(ClientListing, ShowsEveryByteUpToTheMarkerAndWaitsForEnter) {
  // Names with '<' and marker prefixes; the first piece comes in the reply's receive, a
  // piece ends in '<', and the marker is split across two receives.
  const std::string listing = "a<b\n<EO\nc<d\nx<EOF>y\n.\n..\n";
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    EXPECT_EQ(p.take_through(request_end), list_request);
    p.send(std::string(suc_reply) + "a<b\n<EO\nc<");
    std::this_thread::sleep_for(50ms);
    p.send("d\nx<EOF>y\n.\n..\n<E");
    std::this_thread::sleep_for(50ms);
    p.send("OF>\0"s);
    EXPECT_EQ(p.take_through(request_end, 30000ms), list_request);
    p.send(err_reply);
    EXPECT_EQ(p.take_through(request_end, 30000ms), quit_request);
  });
  client_run client;
  client.start();
  client.type(login_lines + "1\n");
  ASSERT_TRUE(client.shows("\n" + listing));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(contains(client.out(), listing + "Menu"));  // still waiting for Enter
  // The wait takes the whole line; the menu reads the next one.
  client.type("typed while waiting\n1\n4\n");
  EXPECT_EQ(client.wait_exit(), 0);
  const std::string out = client.out();
  EXPECT_TRUE(contains(out, "\n" + listing + "Menu...\n")) << out;
  EXPECT_TRUE(contains(out, "Error received from server...\nMenu...\n")) << out;
  EXPECT_FALSE(contains(out, "Wrong Choice")) << out;
}

TEST(ClientDownload, KeepsGoodLocalFilesAndTheMenuReadsTheNextLine) {
  client_run client;
  write_text(client.local("kept"), "previous");
  ::chmod(client.local("kept").c_str(), 0640);
  write_text(client.local("old"), "old content");
  write_text(client.local("big"), "big before");
  write_text(client.local("linked.txt"), "before");
  fs::create_symlink("linked.txt", client.local("link"));
  fs::create_symlink("/dev/null", client.local("null"));
  const std::string long_name(42, 'n');
  const std::string big = random_content(300000, 1);

  fake_announcer announcer;
  fake_service service([&](peer& p) {
    answer_download(p, "kept", {std::string(suc_reply) + "new kept" + std::string(marker_bytes)});
    answer_download(p, "link", {std::string(suc_reply) + "linked new<EO", "F>\0"s});
    // Over a second and a half, so that the progress line shows.
    answer_download(p, "null", {std::string(suc_reply)});
    for (int i = 0; i < 16; ++i) {
      p.send(std::string(10000, 'z'));
      std::this_thread::sleep_for(100ms);
    }
    p.send(marker_bytes);
    answer_download(p, "nodir/x", {std::string(suc_reply) + "dropped" + std::string(marker_bytes)});
    answer_download(p, "old", {std::string(err_reply)});
    // The connection drops in the middle of the stream.
    answer_download(p, "big", {std::string(suc_reply) + big.substr(0, big.size() / 2)});
  });
  pty_capture tty;
  client.start(tty.path());
  client.type(login_lines + "2\nq\n"       // back to the menu at once
              "2\nkept link\nnull nodir/x\nq and the rest\n"
              "2\n" + long_name + " old\n"  // refused unsent, then refused by the server
              "2\nbig\n");
  EXPECT_EQ(client.wait_exit(), 255);

  const std::string out = client.out();
  for (const std::string& part :
       {"\nFileName - q\n\nBuffer - r q\n"s, "\nFOUND CASE\nReceived File - kept\n"s,
        "\nMATCH CASE\nReceived File - link\n"s, "Received File - null\n"s,
        "....error opening file - nodir/x....\n"s, "Received File - nodir/x\n"s,
        "longer than 41 characters"s, "Error received from server\n..."s})
    EXPECT_TRUE(contains(out, part)) << part << "\n--- in ---\n" << out;
  EXPECT_FALSE(contains(out, "Wrong Choice")) << out;
  EXPECT_FALSE(contains(out, "Received File - big")) << out;
  EXPECT_FALSE(contains(out, "MB/s")) << out;

  EXPECT_EQ(read_text(client.local("kept")), "new kept");
  EXPECT_EQ(fs::status(client.local("kept")).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_TRUE(fs::is_symlink(client.local("link")));
  EXPECT_EQ(read_text(client.local("linked.txt")), "linked new");
  EXPECT_EQ(fs::read_symlink(client.local("null")), "/dev/null");
  EXPECT_EQ(read_text(client.local("old")), "old content");
  EXPECT_EQ(read_text(client.local("big")), "big before");
  EXPECT_EQ(client.local_names(),
            (std::set<std::string>{"kept", "old", "big", "linked.txt", "link", "null"}));

  const std::string progress = tty.text();
  EXPECT_TRUE(contains(progress, " bytes  ")) << progress;
  EXPECT_TRUE(contains(progress, "MB/s\033[K")) << progress;
  EXPECT_TRUE(contains(progress, "\r\033[K")) << progress;
}

TEST(ClientUpload, RefusesWhatCannotCrossIntactAndSendsTheRest) {
  client_run client;
  const std::string long_name(42, 'n');
  const std::string one = "<<EO<EOF><E" + random_content(3000, 2) + "<EOF>";
  const std::string bulk = random_content(32 << 20, 3);
  write_text(client.local("marked"), "abc<EOF>\0def"s);
  write_text(client.local(long_name), "fits nowhere");
  write_text(client.local("one"), one);
  write_text(client.local("two"), "");
  write_text(client.local("three"), "three");
  write_text(client.local("bulk"), bulk);
  fs::create_directory(client.local("subdir"));

  fake_announcer announcer;
  fake_service service([&](peer& p) {
    // The refused names come first in the input: none of them is sent.
    accept_upload(p, "one", one);
    accept_upload(p, "two", "");
    // Read late, so that the upload runs long enough for the progress line.
    accept_upload(p, "bulk", bulk, 1500ms);
    EXPECT_EQ(p.take_through(request_end, 30000ms), file_request('w', "three"));
    p.send(err_reply);
    EXPECT_EQ(p.take_through(request_end, 30000ms), quit_request);
  });
  pty_capture tty;
  client.start(tty.path());
  client.type(login_lines + "3\nmissing\nmarked\nsubdir\n" + long_name + "\none two\nbulk\nq\n"
              "3\nthree\n4\n");
  EXPECT_EQ(client.wait_exit(), 0);

  const std::string out = client.out();
  for (const std::string& part :
       {"\nError - File doesn't exist...\n"s, "end marker"s, "not a regular file"s,
        "longer than 41 characters"s, "Sent File - one\n"s, "Sent File - two\n"s,
        "Sent File - bulk\n"s, "Error received from server\n..."s})
    EXPECT_TRUE(contains(out, part)) << part << "\n--- in ---\n" << out;
  EXPECT_FALSE(contains(out, "Wrong Choice")) << out;
  EXPECT_FALSE(contains(out, "Sent File - three")) << out;
  const std::string progress = tty.text();
  EXPECT_TRUE(contains(progress, "% ")) << progress;
  EXPECT_TRUE(contains(progress, " of " + std::to_string(bulk.size()) + " bytes")) << progress;
  EXPECT_TRUE(contains(progress, "\r\033[K")) << progress;
}

// Waits until the server has gone back to its accept loop count times.
bool server_idle(const running_server& server, int count) {
  const auto deadline = clock_type::now() + 10000ms;
  for (;;) {
    const std::string trace = server.trace();
    int seen = 0;
    for (std::size_t at = trace.find("Waiting for a new conection"); at != std::string::npos;
         at = trace.find("Waiting for a new conection", at + 1))
      ++seen;
    if (seen >= count) return true;
    if (clock_type::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

// Enabled once the server's file commands are in.
TEST(ClientWithServer, ListsAndMovesFilesByteExact) {
  // Each pair of contents goes down under dl_ and up under up_.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"random", random_content(3 << 20, 4)},
      {"empty", ""},
      {"one", "<"},
      {"fifty", std::string(49, 'a') + "<"},
      {"hundred", std::string(95, '<') + "<EOF>"},
  };
  running_server server("writer pw s\n");
  client_run client;
  std::string down, up;
  for (const auto& [name, content] : files) {
    write_text(server.served("dl_" + name), content);
    write_text(client.local("up_" + name), content);
    down += " dl_" + name;
    up += " up_" + name;
  }
  fake_announcer announcer;
  client.start();
  client.type("writer\npw\n1\n\n2\n" + down + "\nq\n3\n" + up + "\nq\n4\n");
  EXPECT_EQ(client.wait_exit(), 0);
  ASSERT_TRUE(server_idle(server, 2));

  const std::string out = client.out();
  for (const auto& [name, content] : files) {
    EXPECT_TRUE(contains(out, "\ndl_" + name + "\n")) << name;  // in the listing
    EXPECT_TRUE(read_text(client.local("dl_" + name)) == content) << name;
    EXPECT_TRUE(read_text(server.served("up_" + name)) == content) << name;
  }
  EXPECT_FALSE(contains(out, "Wrong Choice")) << out;
}

}  // namespace

}  // namespace fsrv::test
