// The client's listing, download and upload entries, its core run in-process with
// scripted input against scripted stand-ins for the port announcer and the file service
// (where the exact bytes matter) and against the real server.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/progress.h"
#include "protocol/stream.h"
#include "support/certs.h"
#include "support/fake_services.h"
#include "support/harness.h"
#include "support/mounts.h"
#include "support/pty_capture.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view request_end{"<EOC>\0", 6};
// User name and password lines; the scripted service accepts any.
const std::string login_lines = "someone\nsecret\n";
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
    accept_login(p);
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

// Control characters and malformed UTF-8 in a listing reach the terminal as '?', whoever
// named the files (a user, a hostile server); printable UTF-8 comes through whole, also
// when a character is split across receives.
TEST(ClientListing, ShowsControlCharactersAndMalformedUtf8AsQuestionMarks) {
  struct display_case {
    const char* label;
    std::vector<std::string> pieces;  // each its own send
    std::string shown;
  };
  const std::vector<display_case> cases = {
      {"terminal escapes: title, clear screen, colour",
       {"\x1b]0;PWNED\a\x1b[2J\x1b[31mX\nplain\n"}, "?]0;PWNED??[2J?[31mX\nplain\n"},
      {"C0 controls and DEL", {"nul\0.\ttab\rcr\x7f\x01\x1f\n"s}, "nul?.?tab?cr???\n"},
      {"C1 controls in UTF-8 and as raw bytes", {"a\xc2\x9b[2Jb\xc2\x85\n\x9b[2J\x80\x9f\n"},
       "a?[2Jb?\n?[2J??\n"},
      {"malformed UTF-8",
       {"caf\xe9\n\xc0\xaf\n\xed\xa0\x80\n\xf4\x90\x80\x80\n\xe2\x82x\n\xff\n"},
       "caf?\n??\n???\n????\n??x\n?\n"},
      {"printable UTF-8 whole", {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\n"},
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0\n"},
      {"printable UTF-8 split across receives",
       {"caf\xc3", "\xa9\n\xe2", "\x82", "\xac\n\xf0\x9f\x98", "\x80\n"},
       "caf\xc3\xa9\n\xe2\x82\xac\n\xf0\x9f\x98\x80\n"},
      {"a C1 control split across receives", {"\xc2", "\x9b[2J\n"}, "?[2J\n"},
      {"a character cut short by the end marker", {"x\xe2\x82"}, "x??"},
  };
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_login(p);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(p.take_through(request_end, 30000ms), list_request);
      p.send(std::string(suc_reply) + "case " + std::to_string(i) + "\n");
      for (const std::string& piece : cases[i].pieces) {
        std::this_thread::sleep_for(50ms);  // so that each piece arrives as a receive of its own
        p.send(piece);
      }
      std::this_thread::sleep_for(50ms);
      p.send("\nend " + std::to_string(i) + "\n" + std::string(marker_bytes));
    }
    EXPECT_EQ(p.take_through(request_end, 30000ms), quit_request);
  });
  client_run client;
  client.start();
  std::string typed = login_lines;
  for (std::size_t i = 0; i < cases.size(); ++i) typed += "1\n\n";
  client.type(typed + "4\n");
  EXPECT_EQ(client.wait_exit(), 0);
  const std::string out = client.out();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].label);
    const std::string start = "\ncase " + std::to_string(i) + "\n";
    const std::size_t from = out.find(start);
    const std::size_t to = out.find("\nend " + std::to_string(i) + "\n");
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos && to >= from + start.size()) << out;
    EXPECT_EQ(out.substr(from + start.size(), to - from - start.size()), cases[i].shown);
  }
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
    accept_login(p);
    answer_download(p, "kept", {std::string(suc_reply) + "new kept" + std::string(marker_bytes)});
    answer_download(p, "link", {std::string(suc_reply) + "linked new<EO", "F>\0"s});
    // Over a second and a half, so that the progress line shows.
    answer_download(p, "null", {std::string(suc_reply)});
    for (int i = 0; i < 16; ++i) {
      p.send(std::string(10000, 'z'));
      std::this_thread::sleep_for(100ms);
    }
    p.send(marker_bytes);
    // nodir/x is refused by the client itself: no request.
    answer_download(p, "old", {std::string(err_reply)});
    // The connection drops in the middle of the stream.
    answer_download(p, "big", {std::string(suc_reply) + big.substr(0, big.size() / 2)});
  });
  pty_capture tty;
  client.start({"127.0.0.1"}, tty.path());
  client.type(login_lines + "2\nq\n"       // back to the menu at once
              "2\nkept link\nnull nodir/x\nq and the rest\n"
              "2\n" + long_name + " old\n"  // refused unsent, then refused by the server
              "2\nbig\n");
  EXPECT_EQ(client.wait_exit(), 255);

  const std::string out = client.out();
  for (const std::string& part :
       {"\nFileName - q\n\nBuffer - r q\n"s, "\nFOUND CASE\nReceived File - kept\n"s,
        "\nMATCH CASE\nReceived File - link\n"s, "Received File - null\n"s,
        "....error opening file - nodir/x....\n"s,
        "longer than 41 characters"s, "Error received from server\n..."s})
    EXPECT_TRUE(contains(out, part)) << part << "\n--- in ---\n" << out;
  EXPECT_FALSE(contains(out, "Wrong Choice")) << out;
  EXPECT_FALSE(contains(out, "Received File - big")) << out;
  EXPECT_FALSE(contains(out, "Received File - nodir/x")) << out;
  EXPECT_FALSE(contains(out, "B/s")) << out;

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
  EXPECT_TRUE(contains(progress, " KiB  ")) << progress;
  EXPECT_TRUE(contains(progress, "B/s\033[K")) << progress;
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
    accept_login(p);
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
  client.start({"127.0.0.1"}, tty.path());
  client.type(login_lines + "3\nmissing\nmarked\nsubdir\n" + long_name + "\none two\nbulk\nq\n"
              "3\nthree\n4\n");
  EXPECT_EQ(client.wait_exit(), 0);

  const std::string out = client.out();
  for (const std::string& part :
       {"\nError - File doesn't exist...\ncannot open missing: No such file or directory\n"s, "end marker"s, "not a regular file"s,
        "longer than 41 characters"s, "Sent File - one\n"s, "Sent File - two\n"s,
        "Sent File - bulk\n"s, "Error received from server\n..."s})
    EXPECT_TRUE(contains(out, part)) << part << "\n--- in ---\n" << out;
  EXPECT_FALSE(contains(out, "Wrong Choice")) << out;
  EXPECT_FALSE(contains(out, "Sent File - three")) << out;
  const std::string progress = tty.text();
  EXPECT_TRUE(contains(progress, "% ")) << progress;
  EXPECT_TRUE(contains(progress, " of 32 MiB  ")) << progress;
  EXPECT_TRUE(contains(progress, " left\033[K")) << progress;
  EXPECT_TRUE(contains(progress, "\r\033[K")) << progress;
}

TEST(ClientProgress, ShowsHumanUnitsTheRateAndForAKnownSizeTheShareAndTimeLeft) {
  constexpr std::uint64_t gib = std::uint64_t{1} << 30;
  struct row {
    std::uint64_t bytes;
    std::optional<std::uint64_t> total;
    double seconds;
    std::string shown;
  };
  const row rows[] = {
      {0, std::nullopt, 1, "0 B  0 B/s"},
      {999, std::nullopt, 1, "999 B  999 B/s"},
      // Below 1000 in each unit; one decimal below 10.
      {1000, std::nullopt, 1, "1.0 KiB  1.0 kB/s"},
      {10 * 1024 - 1, std::nullopt, 2, "10 KiB  5.1 kB/s"},
      {1288490189, std::nullopt, 1288490189 / 640e6, "1.2 GiB  640 MB/s"},
      {std::uint64_t{5} << 40, std::nullopt, 1000, "5.0 TiB  5.5 GB/s"},
      // An upload: the share rounded down, the time left rounded up.
      {1304596317, 2899102925, 1304596317 / 640e6, "45%  1.2 GiB of 2.7 GiB  640 MB/s  0:03 left"},
      {1, 100 * gib, 1, "0%  1 B of 100 GiB  1 B/s  29826161:46:39 left"},
      {999, 1000, 1, "99%  999 B of 1.0 KiB  999 B/s  0:01 left"},
      {gib, 4 * gib, 10, "25%  1.0 GiB of 4.0 GiB  107 MB/s  0:30 left"},
      {60 * gib, 64 * gib, 600, "93%  60 GiB of 64 GiB  107 MB/s  0:40 left"},
      {gib, 2 * gib, 3600, "50%  1.0 GiB of 2.0 GiB  298 kB/s  1:00:00 left"},
      // Nothing moved yet: no time left to tell.
      {0, 2 * gib, 1, "0%  0 B of 2.0 GiB  0 B/s"},
      // A file that grew while it was sent, and an empty one.
      {3000, 2000, 1, "100%  2.9 KiB of 2.0 KiB  3.0 kB/s  0:00 left"},
      {0, 0, 1, "100%  0 B of 0 B  0 B/s  0:00 left"},
  };
  for (const row& r : rows)
    EXPECT_EQ(client::progress_text(r.bytes, r.total, r.seconds), r.shown) << r.bytes;
}

// The ways a transfer goes wrong on the client's side, a table a kind: uploads the server
// gives up on (or the client's own read breaks off), downloads the client must abandon,
// and downloads an ending signal cuts short. Each row names what the client did about it
// before; the test shows what it does now.

// What the client sends of the upload's content: the first half, then a failed read.
protocol::send_result half_then_read_error(protocol::connection& conn, int fd, std::uint64_t,
                                           const protocol::send_progress&) {
  struct stat st {};
  ::fstat(fd, &st);
  std::string half(static_cast<std::size_t>(st.st_size) / 2, '\0');
  const ssize_t n = ::pread(fd, half.data(), half.size(), 0);
  conn.send_all(half.data(), n > 0 ? static_cast<std::size_t>(n) : 0);
  return {protocol::send_status::read_failed, half.size(), EIO};
}

// Run in the client's child: an empty /proc of its own.
bool without_proc() {
  return private_mounts() && ::mount("none", "/proc", "tmpfs", 0, "size=16k") == 0;
}

// Whether the client holds its temporary file for name: by its hidden name, or as an
// unnamed file among its descriptors; within five seconds.
bool holds_temp_file(const client_run& client, const std::string& name, bool named) {
  const auto deadline = clock_type::now() + 5000ms;
  while (clock_type::now() < deadline) {
    if (named) {
      for (const std::string& n : client.local_names())
        if (n.starts_with("." + name + ".part-")) return true;
    } else {
      for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(client.pid()) + "/fd")) {
        std::error_code ec;
        const std::string target = fs::read_symlink(fd.path(), ec).string();
        if (target.starts_with(client.cwd() + "/#") && target.ends_with(" (deleted)")) return true;
      }
    }
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Uploads of a local file "report" that break off.
struct upload_fault_case {
  const char* name;
  const char* before;
  std::size_t size;  // of "report"
  // How the client sends the content: the real sender, or one whose read fails.
  send_content_function send;
  // The service once it has accepted the upload: what it takes of the stream before it
  // ends the session, as a server that discards an upload does.
  std::string (*service)(peer& p);
  // What the service must have taken, given the content; nullptr when it takes a part.
  std::string (*taken)(const std::string& content);
  std::string out_holds;  // somewhere in the client's output
  std::string out_end;    // at the end of it
  bool says_sent_file;
};

void PrintTo(const upload_fault_case& c, std::ostream* os) { *os << c.name; }

std::string take_stream(peer& p) { return p.take_through(marker_bytes); }
std::string whole_stream(const std::string& content) { return content + std::string(marker_bytes); }
const std::string upload_not_stored =
    "\nThe server ended the session: the upload of report was not stored\n";
const std::string after_sent_file =
    "Sent File - report\nPlease enter the Filename or 'q' to return to the Main Menu:- " +
    upload_not_stored;

const upload_fault_case upload_fault_cases[] = {
    {"ReadErrorMidUpload",
     "sent the end marker and said Sent File: the server stored the part as the whole file",
     1 << 20, half_then_read_error, [](peer& p) { return p.take_until_close(10000ms); },
     // No end marker after the part.
     [](const std::string& content) { return content.substr(0, content.size() / 2); },
     "\nError - read: Input/output error - the upload of report failed, the server keeps its "
     "copy...\n\nClosing the connection...exiting !!\n",
     "", false},
    {"ServerDiscardsTheUploadAfterItsStream",
     "said Sent File and waited; the loss showed only at the next request, as a lost connection",
     1 << 20, protocol::send_checked_file_content, take_stream, whole_stream, "", after_sent_file,
     true},
    {"ServerSaysGoodbyeAndEndsTheSessionAfterTheUpload",
     "stopped watching once bytes came, so the end of the session went unnoticed at the prompt",
     1 << 20, protocol::send_checked_file_content,
     [](peer& p) {
       std::string taken = take_stream(p);
       std::this_thread::sleep_for(200ms);  // the client waits at its prompt by now
       p.send(err_reply);  // bytes before the close, as a TLS goodbye comes before it
       std::this_thread::sleep_for(200ms);
       return taken;
     },
     whole_stream, "", after_sent_file, true},
    {"ServerDiscardsTheUploadMidStream",
     "said the connection was lost, not that the upload was not stored", 32 << 20,
     protocol::send_checked_file_content, [](peer& p) { return p.take(1 << 20); }, nullptr, "",
     upload_not_stored, false},
};

class client_upload_fault : public testing::TestWithParam<upload_fault_case> {};

TEST_P(client_upload_fault, IsReportedAndCostsNoFile) {
  const upload_fault_case& c = GetParam();
  RecordProperty("before", c.before);
  client_run client;
  const std::string content = random_content(c.size, 5);
  write_text(client.local("report"), content);
  std::string taken;
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_login(p);
    EXPECT_EQ(p.take_through(request_end), file_request('w', "report"));
    p.send(suc_reply);
    taken = c.service(p);
  });
  client.send_uploads_with(c.send);
  client.start();
  // The input stays open: the client ends on its own, at once.
  client.type(login_lines + "3\nreport\n");
  EXPECT_EQ(client.wait_exit(10000ms), 255);
  // What the service took is whole only once its script is through.
  service.join();
  if (c.taken) {
    EXPECT_TRUE(taken == c.taken(content)) << "the service took " << taken.size() << " bytes";
  }
  const std::string out = client.out();
  EXPECT_TRUE(contains(out, c.out_holds)) << out;
  EXPECT_TRUE(out.ends_with(c.out_end)) << out;
  EXPECT_EQ(contains(out, "Sent File"), c.says_sent_file) << out;
}

INSTANTIATE_TEST_SUITE_P(Client, client_upload_fault, testing::ValuesIn(upload_fault_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Run in the client's child: no /proc, and a file size limit of 1 MiB.
bool limited_without_proc() {
  const rlimit limit{1 << 20, 1 << 20};
  return without_proc() && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// Downloads of "big" (over a local "big" the client must keep) as a stream that never
// ends: the client gives it up by itself, at once.
struct abandoned_download_case {
  const char* name;
  const char* before;
  std::vector<std::string> options;  // before the address
  bool (*in_child)();                // run in the client's child first; nullptr for nothing
  bool small_disk;                   // the client's directory a 1 MiB tmpfs
  // Downloaded whole before "big", each exactly as large as --max-filesize allows.
  std::vector<std::string> kept;
  std::string says;  // how the client's output ends
};

void PrintTo(const abandoned_download_case& c, std::ostream* os) { *os << c.name; }

const std::string abandoned = " - not stored, the download is abandoned....\n"
                              "\nClosing the connection...exiting !!\n";

const abandoned_download_case abandoned_download_cases[] = {
    {"DiskFullDuringADownload",
     "kept the temporary file until the whole stream had come; later read and dropped the rest "
     "of the stream: an endless one held it for ever",
     {}, nullptr, true, {},
     "....error writing file - big - write: No space left on device" + abandoned},
    // Without /proc its temporary file gets a name, as on file systems without unnamed files.
    {"DiskFullDuringADownloadIntoANamedFile",
     "kept the hidden .big.part- file until the whole stream had come; later read and dropped "
     "the rest of the stream: an endless one held it for ever",
     {}, without_proc, true, {},
     "....error writing file - big - write: No space left on device" + abandoned},
    {"FileSizeLimitDuringADownload", "was killed by SIGXFSZ and left the hidden .big.part- file",
     {}, limited_without_proc, false, {},
     "....error writing file - big - write: File too large" + abandoned},
    {"LargerThanMaxFilesize", "had no --max-filesize: an endless stream filled the disk",
     {"--max-filesize", "1M"}, without_proc, false, {"exact"},
     "....error receiving file - big - larger than the --max-filesize of 1048576 bytes" +
         abandoned},
};

class client_abandoned_download : public testing::TestWithParam<abandoned_download_case> {};

TEST_P(client_abandoned_download, IsReportedAndCostsNoFile) {
  const abandoned_download_case& c = GetParam();
  RecordProperty("before", c.before);
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  client_run client;
  std::optional<small_tmpfs> small;
  if (c.small_disk) {
    small.emplace(client.cwd());
    ASSERT_TRUE(small->ok());
  }
  write_text(client.local("big"), "the old big file");
  // More than the client gathers before its first write, and more than the tmpfs holds.
  const std::string content = random_content(3 << 20, 6);
  // Exactly as large as --max-filesize allows.
  const std::string exact = random_content(1 << 20, 7);
  std::string names;
  std::set<std::string> local_after = {"big"};
  for (const std::string& name : c.kept) {
    names += name + " ";
    local_after.insert(name);
  }
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_login(p);
    for (const std::string& name : c.kept)
      answer_download(p, name, {std::string(suc_reply) + exact + std::string(marker_bytes)});
    EXPECT_EQ(p.take_through(request_end), file_request('r', "big"));
    p.send(std::string(suc_reply) + content);
    EXPECT_TRUE(p.flood()) << "the client read on";
  });
  std::vector<std::string> args = c.options;
  args.push_back("127.0.0.1");
  client.start(args, {}, c.in_child);  // an empty function for a nullptr
  // The input stays open: the client ends on its own.
  client.type(login_lines + "2\n" + names + "big\n");
  EXPECT_EQ(client.wait_exit(30000ms), 255);
  const std::string out = client.out();
  EXPECT_TRUE(out.ends_with(c.says)) << out;
  for (const std::string& name : c.kept) {
    EXPECT_TRUE(contains(out, "Received File - " + name + "\n")) << out;
    EXPECT_TRUE(read_text(client.local(name)) == exact) << name;
  }
  EXPECT_EQ(client.local_names(), local_after);
  if (small) {
    EXPECT_GT(small->free_bytes(), 900u * 1024);
  }
  EXPECT_EQ(read_text(client.local("big")), "the old big file");
  EXPECT_FALSE(contains(out, "Received File - big")) << out;
}

INSTANTIATE_TEST_SUITE_P(Client, client_abandoned_download,
                         testing::ValuesIn(abandoned_download_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Downloads of "big" that an ending signal cuts short while the client holds its
// temporary file.
struct download_signal_case {
  const char* name;
  const char* before;
  int signal;
  bool named_temp;  // the client has no /proc, so that its temporary file gets a name
};

void PrintTo(const download_signal_case& c, std::ostream* os) { *os << c.name; }

const download_signal_case download_signal_cases[] = {
    {"CtrlCDuringADownload", "left the hidden .big.part- file", SIGINT, true},
    {"SigtermDuringADownload", "left the hidden .big.part- file", SIGTERM, true},
    {"SighupDuringADownload", "left the hidden .big.part- file", SIGHUP, true},
    {"CtrlCDuringADownloadIntoAnUnnamedFile", "(held already)", SIGINT, false},
    {"SigtermDuringADownloadIntoAnUnnamedFile", "(held already)", SIGTERM, false},
};

class client_download_signal : public testing::TestWithParam<download_signal_case> {};

TEST_P(client_download_signal, EndsTheClientAndCostsNoFile) {
  const download_signal_case& c = GetParam();
  RecordProperty("before", c.before);
  if (!private_mounts()) GTEST_SKIP() << "no mount namespace to be had";
  client_run client;
  write_text(client.local("big"), "the old big file");
  const std::string content = random_content(3 << 20, 6);
  std::atomic<bool> streaming{false};
  fake_announcer announcer;
  fake_service service([&](peer& p) {
    accept_login(p);
    EXPECT_EQ(p.take_through(request_end), file_request('r', "big"));
    p.send(std::string(suc_reply) + content);
    streaming = true;
    p.take_until_close(10000ms);
  });
  client.start({"127.0.0.1"}, {}, c.named_temp ? without_proc : std::function<bool()>());
  client.type(login_lines + "2\nbig\n");
  const auto deadline = clock_type::now() + 10000ms;
  while (!streaming && clock_type::now() < deadline) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(holds_temp_file(client, "big", c.named_temp));
  ASSERT_EQ(::kill(client.pid(), c.signal), 0);
  EXPECT_EQ(client.wait_exit(5000ms), 128 + c.signal);
  EXPECT_EQ(client.local_names(), std::set<std::string>{"big"});
  EXPECT_EQ(read_text(client.local("big")), "the old big file");
  EXPECT_FALSE(contains(client.out(), "Received File - big")) << client.out();
}

INSTANTIATE_TEST_SUITE_P(Client, client_download_signal, testing::ValuesIn(download_signal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// Run in the client's child: the rest of the run as the user nobody, so that
// permissions count (root passes them all).
bool as_nobody() { return ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0; }

TEST(ClientDownload, ADownloadThatCouldNotBeStoredIsNotRequested) {
  struct refusal {
    const char* name;  // as typed
    void (*prepare)(const client_run& client);
    bool as_nobody;
    std::string reason;
  };
  const refusal refusals[] = {
      {"nodir/x", [](const client_run&) {}, false, "cannot create nodir/x: No such file or directory"},
      {"adir", [](const client_run& c) { fs::create_directory(c.local("adir")); }, false,
       "cannot create adir: Is a directory"},
      {"new", [](const client_run& c) { ::chmod(c.cwd().c_str(), 0755); }, true,
       "cannot create new: Permission denied"},
      {"readonly",
       [](const client_run& c) {
         ::chmod(c.cwd().c_str(), 0777);
         write_text(c.local("readonly"), "old");
         ::chmod(c.local("readonly").c_str(), 0444);
       },
       true, "cannot create readonly: Permission denied"},
      // Writable, but in a sticky directory neither the file nor the directory is nobody's.
      {"theirs",
       [](const client_run& c) {
         ::chmod(c.cwd().c_str(), 01777);
         write_text(c.local("theirs"), "old");
         ::chmod(c.local("theirs").c_str(), 0666);
         ::chown(c.local("theirs").c_str(), 12345, 12345);
       },
       true, "cannot create theirs: Operation not permitted"},
      // Another user's link in a sticky directory that everyone may write to: never
      // followed, for root neither.
      {"shared/planted",
       [](const client_run& c) {
         fs::create_directory(c.local("shared"));
         ::chmod(c.local("shared").c_str(), 01777);
         write_text(c.local("victim"), "the victim's own");
         fs::create_symlink("../victim", c.local("shared/planted"));
         ::lchown(c.local("shared/planted").c_str(), 12345, 12345);
       },
       false,
       "cannot create shared/planted: a link that another user owns in a sticky directory open "
       "to all: not followed"},
      // Another user's FIFO there would hand them the file as it is written into it.
      {"shared/fifo",
       [](const client_run& c) {
         fs::create_directory(c.local("shared"));
         ::chmod(c.local("shared").c_str(), 01777);
         ::mkfifo(c.local("shared/fifo").c_str(), 0666);
         ::chmod(c.local("shared/fifo").c_str(), 0666);
         ::chown(c.local("shared/fifo").c_str(), 12345, 12345);
       },
       false,
       "cannot create shared/fifo: another user's FIFO or device in a sticky directory open to "
       "all: not written"},
  };
  for (const refusal& r : refusals) {
    client_run client;
    r.prepare(client);
    const std::set<std::string> before = client.local_names();
    fake_announcer announcer;
    fake_service service([](peer& p) {
      accept_login(p);
      EXPECT_EQ(p.take_until_close(), quit_request);  // and no download request before it
    });
    client.start({"127.0.0.1"}, {}, r.as_nobody ? as_nobody : std::function<bool()>());
    client.type(login_lines + "2\n" + r.name + "\nq\n4\n");
    EXPECT_EQ(client.wait_exit(), 0) << r.name;
    const std::string out = client.out();
    EXPECT_TRUE(contains(out, "....error opening file - "s + r.name + "....\n\nError - ")) << out;
    EXPECT_TRUE(contains(out, r.reason + " - the file is not requested...\n")) << out;
    EXPECT_EQ(client.local_names(), before) << r.name;
  }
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

// The whole client against the real server, plain and over TLS, in plain sessions (the
// server takes no offer of the extended protocol) and in extended ones.
enum class transport { plain, tls };

struct server_case {
  transport over;
  bool extended;
};

class ClientWithServer : public testing::TestWithParam<server_case> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pki.ok() && pki.issue("server", "127.0.0.1")) << read_text(keys / "openssl.err");
  }
  bool tls() const { return GetParam().over == transport::tls; }
  bool extended() const { return GetParam().extended; }
  std::string config() const {
    std::string c = "PORT_NO=15001\nPASSWORD_FILE=passwd\nFAILED_LOGIN_DELAY=0\n";
    if (!extended()) c += "EXTENSIONS=0\n";
    if (tls()) c += pki.settings("server");
    return c;
  }
  std::vector<std::string> client_args() const {
    if (tls()) return {"--cacert", pki.ca(), "127.0.0.1"};
    return {"127.0.0.1"};
  }
  temp_dir keys;
  test_pki pki{keys};
};

TEST_P(ClientWithServer, ListsAndMovesFilesByteExact) {
  // Each pair of contents goes down under dl_ and up under up_.
  std::vector<std::pair<std::string, std::string>> files = {
      {"random", random_content(3 << 20, 4)},
      {"empty", ""},
      {"one", "<"},
      {"fifty", std::string(49, 'a') + "<"},
      {"hundred", std::string(95, '<') + "<EOF>"},
  };
  // What only the extended protocol carries: the end marker, in a file and as one.
  if (extended()) {
    std::string marked = random_content(3 << 20, 5);
    marked.replace(0, marker_bytes.size(), marker_bytes);
    marked.replace(marked.size() / 2, marker_bytes.size(), marker_bytes);
    files.insert(files.end(), {{"marked", marked},
                               {"marker", std::string(marker_bytes)},
                               {"small", "a<EOF>\0b"s}});
  }
  running_server server("writer pw s\n", 15001, config());
  client_run client;
  std::string down, up;
  for (const auto& [name, content] : files) {
    write_text(server.served("dl_" + name), content);
    write_text(client.local("up_" + name), content);
    down += " dl_" + name;
    up += " up_" + name;
  }
  fake_announcer announcer;
  client.start(client_args());
  client.type("writer\npw\n1\n\n2\n" + down + "\nq\n3\n" + up + "\nq\n4\n");
  EXPECT_EQ(client.wait_exit(), 0) << client.out();
  ASSERT_TRUE(server_idle(server, 2));

  const std::string out = client.out();
  for (const auto& [name, content] : files) {
    // In the listing: a name a line, or at the end of an entry's line.
    EXPECT_TRUE(contains(out, (extended() ? " dl_" : "\ndl_") + name + "\n")) << name;
    EXPECT_TRUE(contains(out, "Received File - dl_" + name + "\n")) << name;
    EXPECT_TRUE(contains(out, "Sent File - up_" + name + "\n")) << name;
    EXPECT_TRUE(read_text(client.local("dl_" + name)) == content) << name;
    EXPECT_TRUE(read_text(server.served("up_" + name)) == content) << name;
  }
  EXPECT_FALSE(contains(out, "Wrong Choice") || contains(out, "Error")) << out;
  EXPECT_EQ(contains(server.trace(), "TLS TLSv1.3 with 127.0.0.1"), tls()) << server.trace();
  EXPECT_EQ(contains(server.trace(), "Extended protocol with 127.0.0.1\n"), extended())
      << server.trace();
}

TEST_P(ClientWithServer, ThreeRefusedTriesEndTheClientWith255) {
  running_server server("writer pw s\n", 15001, config());
  client_run client;
  fake_announcer announcer;
  client.start(client_args());
  client.type("writer\nwrong\nnobody\npw\nwriter\nwrong again\n");
  EXPECT_EQ(client.wait_exit(), 255) << client.out();
  EXPECT_TRUE(contains(client.out(), "Invalid User tries - 3 times...Exiting\n")) << client.out();
  EXPECT_TRUE(server_idle(server, 2));
}

// In a plain session a marker past the checked start fails the transfer and both copies
// stay; in an extended one the file crosses.
TEST_P(ClientWithServer, AMarkerPastTheCheckedStartFailsThePlainTransferAndBothCopiesStay) {
  // The first 4 MiB are checked before the transfer; this marker is found as it is sent.
  std::string marked(12 << 20, 'z');
  marked.replace(9 << 20, marker_bytes.size(), marker_bytes);
  struct row {
    const char* name;
    const char* choice;
    const char* says;
  };
  const row plain_rows[] = {
      {"down", "2", "\nThe connection to the server was lost...exiting !!\n"},
      {"up", "3",
       "\nError - File holds the end marker <EOF> past its first 4 MiB - the upload of up "
       "failed, the server keeps its copy...\n"},
  };
  const row extended_rows[] = {
      {"down", "2", "Received File - down\n"},
      {"up", "3", "Sent File - up\n"},
  };
  const std::span<const row> rows = extended() ? std::span<const row>(extended_rows)
                                               : std::span<const row>(plain_rows);
  running_server server("writer pw s\n", 15001, config());
  int sessions = 1;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    fake_announcer announcer;
    client_run client;
    const bool upload = r.choice == std::string("3");
    write_text(server.served(r.name), upload ? "the server's copy" : marked);
    write_text(client.local(r.name), upload ? marked : "the client's copy");
    client.start(client_args());
    // In an extended session the client goes on, and leaves once the transfer is done.
    client.type("writer\npw\n"s + r.choice + "\n" + r.name + (extended() ? "\nq\n4\n" : "\n"));
    EXPECT_EQ(client.wait_exit(), extended() ? 0 : 255) << client.out();
    ASSERT_TRUE(server_idle(server, ++sessions));
    EXPECT_TRUE(contains(client.out(), r.says)) << client.out();
    if (extended()) {
      EXPECT_TRUE(read_text(server.served(r.name)) == marked);
      EXPECT_TRUE(read_text(client.local(r.name)) == marked);
    } else {
      EXPECT_FALSE(contains(client.out(), "Received File") || contains(client.out(), "Sent File"));
      EXPECT_EQ(read_text(server.served(r.name)), upload ? "the server's copy" : marked);
      EXPECT_EQ(read_text(client.local(r.name)), upload ? marked : "the client's copy");
    }
    EXPECT_EQ(client.local_names(), std::set<std::string>{r.name});
  }
}

INSTANTIATE_TEST_SUITE_P(Transport, ClientWithServer,
                         testing::Values(server_case{transport::plain, false},
                                         server_case{transport::tls, false},
                                         server_case{transport::plain, true},
                                         server_case{transport::tls, true}),
                         [](const testing::TestParamInfo<server_case>& info) {
                           return std::string(info.param.over == transport::tls ? "TLS" : "Plain") +
                                  (info.param.extended ? "Extended" : "");
                         });

// What the client says and does when the TLS it was asked for cannot be had: "TLS: " and
// the reason, nothing sent after the handshake, status 255.
TEST(ClientTls, RefusesAServerItCannotTrust) {
  temp_dir keys;
  const test_pki pki(keys);
  ASSERT_TRUE(pki.ok() && pki.issue("server", "127.0.0.1") && pki.issue("elsewhere", "127.0.0.2") &&
              pki.issue("expired", "127.0.0.1", 0) && pki.issue_self_signed("stranger", "127.0.0.1"));
  std::this_thread::sleep_for(1100ms);  // the expired certificate's second has passed
  auto tls_config = [&](const std::string& name) {
    return "PORT_NO=15001\nPASSWORD_FILE=passwd\n" + pki.settings(name);
  };
  struct refusal {
    const char* name;
    std::string config;
    std::vector<std::string> args;
    std::string says;
  };
  const refusal cases[] = {
      {"another authority", tls_config("stranger"), {"--cacert", pki.ca(), "127.0.0.1"},
       "TLS: certificate not trusted"},
      {"the system's authorities only", tls_config("server"), {"--tls", "127.0.0.1"},
       "TLS: certificate not trusted"},
      {"another address", tls_config("elsewhere"), {"--cacert", pki.ca(), "127.0.0.1"},
       "TLS: name mismatch: the certificate does not name 127.0.0.1\n"},
      {"expired", tls_config("expired"), {"--cacert", pki.ca(), "127.0.0.1"},
       "TLS: certificate not trusted: it has expired\n"},
      {"a plain server", "PORT_NO=15001\nPASSWORD_FILE=passwd\nLOGIN_TIMEOUT=1\n",
       {"--cacert", pki.ca(), "127.0.0.1"},
       "TLS: handshake failed: the server closed the connection (a plain server?)\n"},
      {"an unreadable authority file", tls_config("server"),
       {"--cacert", keys / "none.pem", "127.0.0.1"},
       "TLS: cannot read " + (keys / "none.pem") + ": No such file or directory\n"},
  };
  for (const refusal& c : cases) {
    SCOPED_TRACE(c.name);
    running_server server("writer pw s\n", 15001, c.config);
    client_run client;
    fake_announcer announcer;
    client.start(c.args);
    client.type("writer\npw\n4\n");
    EXPECT_EQ(client.wait_exit(), 255);
    EXPECT_TRUE(contains(client.out(), c.says)) << client.out();
    EXPECT_FALSE(contains(client.out(), "UserName")) << client.out();
    // Nothing of the login crossed (a plain server takes the TLS hello for bytes it has
    // no command for).
    EXPECT_FALSE(contains(server.trace(), "Message recieved: u")) << server.trace();
  }
}

// openssl's s_server on port 15001 with a certificate for 127.0.0.1, listening once made;
// what it receives is in out(), and what is written into it goes to the client.
class openssl_server {
 public:
  openssl_server() : pki_(keys_) {
    ok_ = pki_.ok() && pki_.issue("server", "127.0.0.1");
    if (!ok_) return;
    process_.emplace(std::vector<std::string>{"/usr/bin/openssl", "s_server", "-quiet",
                                              "-accept", "15001", "-cert", pki_.cert("server"),
                                              "-key", pki_.key("server")},
                     keys_.path().string(), keys_ / "s_server.out", keys_ / "s_server.err");
    // The probe's own handshake fails and s_server goes on.
    ok_ = connect_loopback(15001).valid();
  }
  bool ok() const { return ok_; }
  std::string ca() const { return pki_.ca(); }
  bool received(std::string_view text) const { return wait_for_text(keys_ / "s_server.out", text); }
  std::string errors() const { return read_text(keys_ / "s_server.err"); }
  bool type(std::string_view text) { return process_->write_stdin(text); }

 private:
  temp_dir keys_;
  test_pki pki_;
  std::optional<child_process> process_;
  bool ok_ = false;
};

// The client speaks TLS with openssl's s_server: the login request crosses, and the
// reply typed into s_server reaches the client.
TEST(ClientTls, SpeaksWithOpensslsServer) {
  openssl_server server;
  ASSERT_TRUE(server.ok());
  client_run client;
  fake_announcer announcer;
  client.start({"--cacert", server.ca(), "127.0.0.1"});
  client.type("writer\n");
  ASSERT_TRUE(server.received("u writer")) << server.errors();
  ASSERT_TRUE(server.type("<SUC>"));
  server.type(std::string(1, '\0'));
  EXPECT_TRUE(client.shows("Please enter the Password - ")) << client.out();
}

// Over TLS the reply timeout holds as on a plain connection: openssl's s_server answers
// the handshake and then nothing, as long as nothing is typed into it.
TEST(ClientTls, AServerSilentAfterTheHandshakeEndsTheClient) {
  openssl_server server;
  ASSERT_TRUE(server.ok());
  client_run client;
  fake_announcer announcer;
  client.start({"--cacert", server.ca(), "--reply-timeout", "1", "127.0.0.1"});
  client.type("writer\n");
  EXPECT_EQ(client.wait_exit(20000ms), 255);
  EXPECT_TRUE(server.received("u writer")) << server.errors();
  EXPECT_TRUE(client.out().ends_with(
      "Please enter the UserName - \nThe server went silent: nothing moved for 1 s...exiting !!\n"))
      << client.out();
}

}  // namespace

}  // namespace fsrv::test
