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

namespace {

using namespace std::string_literals;

TEST(Requests, BuildTheBytesTheServerExpects) {
  char buf[message_size];
  ASSERT_EQ(build_user_request(buf, "alice"), 50u);
  EXPECT_EQ(std::string(buf, 50), user_request("alice"));
  ASSERT_EQ(build_password_request(buf, ""), 50u);
  EXPECT_EQ(std::string(buf, 50), "p \0"s + std::string(47, '\0'));
  ASSERT_EQ(build_list_request(buf), 7u);
  EXPECT_EQ(std::string(buf, 7), list_request);
  ASSERT_EQ(build_quit_request(buf), 7u);
  EXPECT_EQ(std::string(buf, 7), quit_request);
  ASSERT_EQ(build_read_request(buf, "dir/a.txt"), 18u);
  EXPECT_EQ(std::string(buf, 18), file_request('r', "dir/a.txt"));
  ASSERT_EQ(build_write_request(buf, "b"), 10u);
  EXPECT_EQ(std::string(buf, 10), file_request('w', "b"));
}

TEST(Requests, RefuseTextThatDoesNotFitInsteadOfCuttingIt) {
  char buf[message_size];
  EXPECT_EQ(build_user_request(buf, std::string(47, 'x')), 50u);
  EXPECT_EQ(build_user_request(buf, std::string(48, 'x')), 0u);
  EXPECT_EQ(build_read_request(buf, std::string(41, 'x')), 50u);
  EXPECT_EQ(build_read_request(buf, std::string(42, 'x')), 0u);
  EXPECT_EQ(build_write_request(buf, "a\0b"s), 0u);
}

TEST(ScanChunk, FindsWholeAndPartialMarkers) {
  struct scan_case {
    std::string piece;
    scan_kind kind;
    std::size_t pos_or_tail;
  };
  const scan_case cases[] = {
      {"", scan_kind::none, 0},
      {"abc<def", scan_kind::none, 0},
      {"abc<EOF>\0"s, scan_kind::whole, 3},
      {"<EOF>\0tail<"s, scan_kind::whole, 0},  // the first marker ends the stream
      {"ab<", scan_kind::partial, 1},
      {"ab<E", scan_kind::partial, 2},
      {"ab<EO", scan_kind::partial, 3},
      {"ab<EOF", scan_kind::partial, 4},
      {"ab<EOF>", scan_kind::partial, 5},
      {"ab<EOX", scan_kind::none, 0},    // a '<' near the end that is content
      {"<EOF>x", scan_kind::none, 0},
      {"<<", scan_kind::partial, 1},
  };
  for (const scan_case& c : cases) {
    SCOPED_TRACE(c.piece);
    const scan_result r = scan_chunk(c.piece.data(), c.piece.size());
    EXPECT_EQ(r.kind, c.kind);
    if (c.kind == scan_kind::whole) {
      EXPECT_EQ(r.pos, c.pos_or_tail);
    }
    if (c.kind == scan_kind::partial) {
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
  for (std::size_t at = 0; at + end_marker.size() <= background.size(); ++at) {
    SCOPED_TRACE(at);
    std::string piece = background;
    piece.replace(at, end_marker.size(), end_marker);
    if (at + 2 * end_marker.size() <= piece.size())
      piece.replace(piece.size() - end_marker.size(), end_marker.size(), end_marker);
    const scan_result r = scan_chunk(piece.data(), piece.size());
    EXPECT_EQ(r.kind, scan_kind::whole);
    EXPECT_EQ(r.pos, at);
  }
  EXPECT_NE(scan_chunk(background.data(), background.size()).kind, scan_kind::whole);
}

// Content rich in '<' and marker prefixes that never holds the whole marker.
std::string tricky_content(std::mt19937& rng, std::size_t size) {
  static const std::string pieces[] = {"<", "<E", "<EO", "<EOF", "<EOF>", "<EOF>x", "<<EOF>", "a", "\0"s, "xyz"};
  std::string s;
  while (s.size() < size) s += pieces[rng() % std::size(pieces)];
  s.resize(size);
  while (s.find(end_marker) != std::string::npos) s[s.find(end_marker) + 5] = 'x';
  return s;
}

struct socket_pair {
  socket_pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    reader = connection(unique_fd(fds[0]));
    writer.reset(fds[1]);
  }
  connection reader;
  unique_fd writer;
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
    const std::string wire = content + std::string(end_marker) + next_request;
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
    const stream_result r = receive_stream(p.reader, [&](const char* d, std::size_t n) {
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
    for (std::size_t size = stream_gather_block - 8; size <= stream_gather_block + 2; ++size) {
      SCOPED_TRACE(size);
      std::string content(size, 'a');
      content.replace(content.size() - std::min(content.size(), near_end.size()), near_end.size(), near_end);
      const std::string wire = content + std::string(end_marker) + "next";
      socket_pair p;
      std::thread sender([&] {
        send_bytes(p.writer.get(), wire);
        ::shutdown(p.writer.get(), SHUT_WR);  // a missed marker ends the stream as lost
      });
      std::string got;
      std::size_t largest_piece = 0;
      const stream_result r = receive_stream(p.reader, [&](const char* d, std::size_t n) {
        got.append(d, n);
        largest_piece = std::max(largest_piece, n);
        return true;
      });
      sender.join();
      ASSERT_TRUE(r.complete());
      EXPECT_TRUE(got == content);
      EXPECT_LE(largest_piece, stream_block);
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
  for (std::size_t split = 0; split <= end_marker.size(); ++split) {
    SCOPED_TRACE(split);
    socket_pair p;
    const std::string wire = "data" + std::string(end_marker);
    send_bytes(p.writer.get(), wire.substr(0, 4 + split));
    std::thread later([&] {
      std::this_thread::sleep_for(50ms);
      send_bytes(p.writer.get(), wire.substr(4 + split));
    });
    const stream_result r = receive_stream(p.reader, [](const char*, std::size_t) { return true; });
    later.join();
    const bool split_marker = split > 0 && split < end_marker.size();
    EXPECT_EQ(r.end, split_marker ? stream_end::split : stream_end::whole);
    EXPECT_STREQ(stream_end_trace(r.end), split_marker ? "\nMATCH CASE\n" : "\nFOUND CASE\n");
    EXPECT_EQ(r.bytes, 4u);
  }
}

TEST(ReceiveStream, ALostConnectionEndsTheStreamAsAFailure) {
  socket_pair p;
  send_bytes(p.writer.get(), "partial content <EO");
  p.writer.reset();
  std::string got;
  const stream_result r = receive_stream(p.reader, [&](const char* d, std::size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(r.complete());
  EXPECT_EQ(r.end, stream_end::closed);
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
  const stream_result r = receive_stream(
      p.reader,
      [&](const char* d, std::size_t n) {
        got.append(d, n);
        if (got == "name1\nname2\n" && !rest_sent) before_marker = true;
        return true;
      },
      stream_pace::each_receive);
  later.join();
  EXPECT_TRUE(before_marker);
  EXPECT_EQ(r.end, stream_end::split);
  EXPECT_EQ(got, "name1\nname2\n");
}

TEST(ReceiveStream, ARefusingSinkStillReadsToTheMarker) {
  socket_pair p;
  send_bytes(p.writer.get(), "abc"s + std::string(end_marker) + "next");
  int calls = 0;
  const stream_result r = receive_stream(p.reader, [&](const char*, std::size_t) {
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
  std::string content(3 * stream_block + 17, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  write_file(dir / "f", content);
  unique_fd file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  socket_pair p;
  std::string got;
  std::thread reader([&] {
    got = recv_until_close(p.writer.get(), 10000ms);
  });
  const send_result r = send_file_content(p.reader, file.get());
  p.reader.close();
  reader.join();
  EXPECT_EQ(r.status, send_status::ok);
  EXPECT_EQ(r.bytes, content.size());
  EXPECT_EQ(got, content);
}

TEST(FileContainsMarker, SeesMarkersAcrossReadBlocks) {
  temp_dir dir;
  const std::string path = dir / "f";
  for (std::size_t offset : {std::size_t{0}, stream_block - 3, stream_block - 6, 2 * stream_block + 1}) {
    SCOPED_TRACE(offset);
    std::string content(2 * stream_block + 100, 'a');
    content.replace(offset, end_marker.size(), end_marker);
    write_file(path, content);
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(file_contains_marker(fd.get()), std::optional<bool>(true));
  }
  write_file(path, std::string(stream_block, '<') + "<EOF>");
  unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(file_contains_marker(fd.get()), std::optional<bool>(false));
}

}  // namespace
