#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/requests.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using namespace std::string_literals;

TEST(Requests, BuildTheBytesTheServerExpects) {
  char buf[protocol::message_size];
  ASSERT_EQ(protocol::build_user_request(buf, "alice"), 50u);
  EXPECT_EQ(std::string(buf, 50), user_request("alice"));
  ASSERT_EQ(protocol::build_password_request(buf, ""), 50u);
  EXPECT_EQ(std::string(buf, 50), "p \0"s + std::string(47, '\0'));
  ASSERT_EQ(protocol::build_list_request(buf), 7u);
  EXPECT_EQ(std::string(buf, 7), list_request);
  ASSERT_EQ(protocol::build_quit_request(buf), 7u);
  EXPECT_EQ(std::string(buf, 7), quit_request);
  ASSERT_EQ(protocol::build_read_request(buf, "dir/a.txt"), 18u);
  EXPECT_EQ(std::string(buf, 18), file_request('r', "dir/a.txt"));
  ASSERT_EQ(protocol::build_write_request(buf, "b"), 10u);
  EXPECT_EQ(std::string(buf, 10), file_request('w', "b"));
}

TEST(Requests, RefuseTextThatDoesNotFitInsteadOfCuttingIt) {
  char buf[protocol::message_size];
  EXPECT_EQ(protocol::build_user_request(buf, std::string(47, 'x')), 50u);
  EXPECT_EQ(protocol::build_user_request(buf, std::string(48, 'x')), 0u);
  EXPECT_EQ(protocol::build_read_request(buf, std::string(41, 'x')), 50u);
  EXPECT_EQ(protocol::build_read_request(buf, std::string(42, 'x')), 0u);
  EXPECT_EQ(protocol::build_write_request(buf, "a\0b"s), 0u);
}

TEST(ScanChunk, FindsWholeAndPartialMarkers) {
  struct scan_case {
    std::string piece;
    protocol::scan_kind kind;
    std::size_t pos_or_tail;
  };
  const scan_case cases[] = {
      {"", protocol::scan_kind::none, 0},
      {"abc<def", protocol::scan_kind::none, 0},
      {"abc<EOF>\0"s, protocol::scan_kind::whole, 3},
      {"<EOF>\0tail<"s, protocol::scan_kind::whole, 0},  // the first marker ends the stream
      {"ab<", protocol::scan_kind::partial, 1},
      {"ab<E", protocol::scan_kind::partial, 2},
      {"ab<EO", protocol::scan_kind::partial, 3},
      {"ab<EOF", protocol::scan_kind::partial, 4},
      {"ab<EOF>", protocol::scan_kind::partial, 5},
      {"ab<EOX", protocol::scan_kind::none, 0},    // a '<' near the end that is content
      {"<EOF>x", protocol::scan_kind::none, 0},
      {"<<", protocol::scan_kind::partial, 1},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.piece);
    const protocol::scan_result r = protocol::scan_chunk(c.piece.data(), c.piece.size());
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == protocol::scan_kind::whole) {
      EXPECT_EQ(r.pos, c.pos_or_tail);
    }
    if (c.kind == protocol::scan_kind::partial) {
      EXPECT_EQ(r.tail, c.pos_or_tail);
      EXPECT_EQ(std::string(r.tail_bytes, r.tail), c.piece.substr(c.piece.size() - r.tail));
    }
  }
}

// The scan tests whole windows of bytes at once: a marker must be found, and the first
// one, at every offset, window edges included, among near-misses that look like it.
TEST(ScanChunk, FindsTheFirstMarkerAtEveryOffset) {
  std::string background;
  while (background.size() < 400) background += "<EOX>\0<\0\0\0\0\0ab<EOF\0"s;
  background.resize(400);
  for (std::size_t at = 0; at + protocol::end_marker.size() <= background.size(); ++at) {
    SCOPED_TRACE(at);
    std::string piece = background;
    piece.replace(at, protocol::end_marker.size(), protocol::end_marker);
    if (at + 2 * protocol::end_marker.size() <= piece.size())
      piece.replace(piece.size() - protocol::end_marker.size(), protocol::end_marker.size(), protocol::end_marker);
    const protocol::scan_result r = protocol::scan_chunk(piece.data(), piece.size());
    EXPECT_EQ(r.kind, protocol::scan_kind::whole);
    EXPECT_EQ(r.pos, at);
  }
  EXPECT_NE(protocol::scan_chunk(background.data(), background.size()).kind, protocol::scan_kind::whole);
}

// Content rich in '<' and marker prefixes that never holds the whole marker.
std::string tricky_content(std::mt19937& rng, std::size_t size) {
  static const std::string pieces[] = {"<", "<E", "<EO", "<EOF", "<EOF>", "<EOF>x", "<<EOF>", "a", "\0"s, "xyz"};
  std::string s;
  while (s.size() < size) s += pieces[rng() % std::size(pieces)];
  s.resize(size);
  while (s.find(protocol::end_marker) != std::string::npos) s[s.find(protocol::end_marker) + 5] = 'x';
  return s;
}

struct socket_pair {
  socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader = protocol::connection(base::unique_fd(fds[0]));
    writer.reset(fds[1]);
  }
  protocol::connection reader;
  base::unique_fd writer;
};

// Sends bytes in the given cut sizes, one send per cut, pausing so that each cut is
// likely to arrive as a receive of its own.
void send_in_cuts(int fd, const std::string& bytes, const std::vector<std::size_t>& cuts) {
  std::size_t at = 0;
  for (std::size_t cut : cuts) {
    if (at >= bytes.size()) break;
    cut = std::min(cut, bytes.size() - at);
    send_bytes(fd, std::string_view(bytes).substr(at, cut));
    at += cut;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  send_bytes(fd, std::string_view(bytes).substr(at));
}

TEST(ReceiveStream, DeliversExactContentWhateverTheReceiveBoundaries) {
  std::mt19937 rng(20261222);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string content = tricky_content(rng, rng() % 400);
    const std::string next_request = "q<EOC>\0"s;
    const std::string wire = content + std::string(protocol::end_marker) + next_request;
    std::vector<std::size_t> cuts;
    if (round % 3 == 0) {
      cuts.assign(wire.size(), 1);  // one byte per receive
    } else {
      // Split the marker at a chosen offset, with random cuts before it.
      std::size_t before = 0;
      while (before + 60 < content.size()) cuts.push_back(1 + rng() % 60), before += cuts.back();
      cuts.push_back(content.size() - before + static_cast<std::size_t>(round % 6));
    }
    socket_pair p;
    std::thread sender([&] { send_in_cuts(p.writer.get(), wire, cuts); });
    std::string got;
    const protocol::stream_result r = protocol::receive_stream(p.reader, [&](const char* d, std::size_t n) {
      got.append(d, n);
      return true;
    });
    sender.join();
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(got, content);
    EXPECT_EQ(r.bytes, content.size());
    std::string rest;
    char buf[16];
    while (rest.size() < next_request.size()) {
      const ssize_t n = p.reader.receive(buf, next_request.size() - rest.size());
      ASSERT_GT(n, 0);
      rest.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(rest, next_request);
  }
}

// Receives gather into large blocks: a marker cut by a block's end, or a '<' that is
// content there, must still be told apart, and the bytes after the marker kept.
TEST(ReceiveStream, FindsTheMarkerWhereverABlockEnds) {
  for (const std::string& near_end : {""s, "<"s, "<E"s, "<EOF>"s}) {
    for (std::size_t size = protocol::stream_gather_block - 8; size <= protocol::stream_gather_block + 2; ++size) {
      SCOPED_TRACE(size);
      std::string content(size, 'a');
      content.replace(content.size() - std::min(content.size(), near_end.size()), near_end.size(), near_end);
      const std::string wire = content + std::string(protocol::end_marker) + "next";
      socket_pair p;
      std::thread sender([&] {
        send_bytes(p.writer.get(), wire);
        ::shutdown(p.writer.get(), SHUT_WR);  // a missed marker ends the stream as lost
      });
      std::string got;
      std::size_t largest_piece = 0;
      const protocol::stream_result r = protocol::receive_stream(p.reader, [&](const char* d, std::size_t n) {
        got.append(d, n);
        largest_piece = std::max(largest_piece, n);
        return true;
      });
      sender.join();
      ASSERT_TRUE(r.complete());
      EXPECT_TRUE(got == content);
      EXPECT_LE(largest_piece, protocol::stream_block);
      std::string rest;
      char buf[8];
      for (ssize_t n = 1; n > 0 && rest.size() < 4;) {
        n = p.reader.receive(buf, 4 - rest.size());
        rest.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      }
      EXPECT_EQ(rest, "next");
    }
  }
}

TEST(ReceiveStream, TellsASplitMarkerFromAWholeOne) {
  for (std::size_t split = 0; split <= protocol::end_marker.size(); ++split) {
    SCOPED_TRACE(split);
    socket_pair p;
    const std::string wire = "data" + std::string(protocol::end_marker);
    send_bytes(p.writer.get(), wire.substr(0, 4 + split));
    std::thread later([&] {
      std::this_thread::sleep_for(50ms);
      send_bytes(p.writer.get(), wire.substr(4 + split));
    });
    const protocol::stream_result r = protocol::receive_stream(p.reader, [](const char*, std::size_t) { return true; });
    later.join();
    const bool split_marker = split > 0 && split < protocol::end_marker.size();
    EXPECT_EQ(r.end, split_marker ? protocol::stream_end::split : protocol::stream_end::whole);
    EXPECT_STREQ(protocol::stream_end_trace(r.end), split_marker ? "\nMATCH CASE\n" : "\nFOUND CASE\n");
    EXPECT_EQ(r.bytes, 4u);
  }
}

TEST(ReceiveStream, ALostConnectionEndsTheStreamAsAFailure) {
  socket_pair p;
  send_bytes(p.writer.get(), "partial content <EO");
  p.writer.reset();
  std::string got;
  const protocol::stream_result r = protocol::receive_stream(p.reader, [&](const char* d, std::size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(r.complete());
  EXPECT_EQ(r.end, protocol::stream_end::closed);
  EXPECT_EQ(got, "partial content ");  // all but what may begin the marker
}

TEST(ReceiveStream, EachReceivePaceHandsBytesOnBeforeTheMarkerComes) {
  socket_pair p;
  send_bytes(p.writer.get(), "name1\nname2\n<E");
  std::string got;
  std::atomic<bool> before_marker = false;
  std::atomic<bool> rest_sent = false;
  std::thread later([&] {
    // The names must reach the sink while the rest of the stream is still to come.
    for (int i = 0; i < 100 && !before_marker; ++i) std::this_thread::sleep_for(10ms);
    rest_sent = true;
    send_bytes(p.writer.get(), "OF>"s + '\0');
  });
  const protocol::stream_result r = protocol::receive_stream(
      p.reader,
      [&](const char* d, std::size_t n) {
        got.append(d, n);
        if (got == "name1\nname2\n" && !rest_sent) before_marker = true;
        return true;
      },
      protocol::stream_pace::each_receive);
  later.join();
  EXPECT_TRUE(before_marker);
  EXPECT_EQ(r.end, protocol::stream_end::split);
  EXPECT_EQ(got, "name1\nname2\n");
}

TEST(ReceiveStream, ARefusingSinkStillReadsToTheMarker) {
  socket_pair p;
  send_bytes(p.writer.get(), "abc"s + std::string(protocol::end_marker) + "next");
  int calls = 0;
  const protocol::stream_result r = protocol::receive_stream(p.reader, [&](const char*, std::size_t) {
    ++calls;
    return false;
  });
  EXPECT_TRUE(r.complete());
  EXPECT_FALSE(r.sink_ok);
  EXPECT_EQ(calls, 1);
  char rest[8];
  EXPECT_EQ(p.reader.receive(rest, sizeof rest), 4);
}

TEST(SendFileContent, SendsTheWholeFileAndNoMarker) {
  temp_dir dir;
  std::mt19937 rng(7);
  std::string content(3 * protocol::stream_block + 17, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  write_text(dir / "f", content);
  base::unique_fd file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  socket_pair p;
  std::string got;
  std::thread reader([&] {
    got = recv_until_close(p.writer.get(), 10000ms);
  });
  const protocol::send_result r = protocol::send_file_content(p.reader, file.get());
  p.reader.close();
  reader.join();
  EXPECT_EQ(r.status, protocol::send_status::ok);
  EXPECT_EQ(r.bytes, content.size());
  EXPECT_EQ(got, content);
}

TEST(FileContainsMarker, SeesMarkersAcrossReadBlocks) {
  temp_dir dir;
  const std::string path = dir / "f";
  for (std::size_t offset : {std::size_t{0}, protocol::stream_block - 3, protocol::stream_block - 6, 2 * protocol::stream_block + 1}) {
    SCOPED_TRACE(offset);
    std::string content(2 * protocol::stream_block + 100, 'a');
    content.replace(offset, protocol::end_marker.size(), protocol::end_marker);
    write_text(path, content);
    base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(protocol::file_contains_marker(fd.get()), std::optional<bool>(true));
  }
  write_text(path, std::string(protocol::stream_block, '<') + "<EOF>");
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(protocol::file_contains_marker(fd.get()), std::optional<bool>(false));
}

}  // namespace

}  // namespace fsrv::test
