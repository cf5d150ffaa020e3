#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <optional>
#include <random>
#include <limits>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "protocol/request_reader.h"
#include "protocol/requests.h"
#include "protocol/stream.h"
#include "protocol/tokens.h"
#include "support/harness.h"

namespace fsrv::test {

using namespace std::chrono_literals;

namespace {

using namespace std::string_literals;

// What the server's parser for the letter of a request reads from it, in words.
std::string parse(std::string_view request) {
  // A parsed name must be a view into the request's own bytes, not into some other buffer. An
  // empty view passes unchecked, as its pointer need not point anywhere.
  const auto inside = [&](std::string_view text) {
    return text.empty() || (text.data() >= request.data() &&
                            text.data() + text.size() <= request.data() + request.size());
  };
  // Indexing an empty view is undefined, so an empty request is mapped to NUL, which matches no
  // case and ends as "no parser".
  switch (request.empty() ? '\0' : request[0]) {
    case 'u':
    case 'p': {
      const std::optional<std::string_view> text = protocol::parse_login_request(request);
      // No value means that the name stays as it was, which differs from an empty name: "u" gives
      // "kept", but "u " gives "given ".
      if (!text) return "kept";
      if (!inside(*text)) return "outside the request";
      return "given " + std::string(*text);
    }
    case 'l':
    case 'q':
      return protocol::is_short_request(request) ? "valid" : "invalid";
    case 'r':
    case 'w': {
      const protocol::parsed_file_request r = request[0] == 'r'
                                                  ? protocol::parse_read_request(request)
                                                  : protocol::parse_write_request(request);
      // Checked before the status is looked at, so a name returned with a failure must lie inside
      // the request too.
      if (!inside(r.name)) return "outside the request";
      switch (r.status) {
        case protocol::file_request_status::ok: return "ok " + std::string(r.name);
        case protocol::file_request_status::no_space: return "no space";
        case protocol::file_request_status::no_eoc: return "no <EOC> " + std::string(r.name);
      }
    }
  }
  return "no parser";
}

// The client's builder for the letter: the request it makes of text, empty when it refuses.
std::string build(char letter, std::string_view text) {
  char buf[protocol::message_size];
  // Stays 0 for a refusal and for an unknown letter, and both come out as the empty string.
  std::size_t n = 0;
  switch (letter) {
    case 'u': n = protocol::build_user_request(buf, text); break;
    case 'p': n = protocol::build_password_request(buf, text); break;
    case 'l': n = protocol::build_list_request(buf); break;
    case 'q': n = protocol::build_quit_request(buf); break;
    case 'r': n = protocol::build_read_request(buf, text); break;
    case 'w': n = protocol::build_write_request(buf, text); break;
  }
  return std::string(buf, n);
}

// What the client's builder does with a text.
enum class builder { none, builds, refuses };

struct request_case {
  std::string label;
  std::string request;  // the bytes the server receives
  // Compared with the words that parse returns, so a status and the name that comes with it are
  // checked in one comparison.
  std::string parsed;   // what its parser reads from them
  // builds: the client's builder makes exactly request of text ("" for 'l' and 'q');
  // refuses: it makes nothing of text, which does not fit; none: a form it never sends.
  builder client = builder::none;
  std::string text = {};
};

// The client's requests read back as what they were built from; the forms it never sends
// read as the server has always read them. Lengths are the receiver's business: the
// parsers read an over-long text whole, the builders refuse it rather than cut it.
TEST(Requests, BuildersAndParsersAgree) {
  // Lengths on both sides of what fits in 50 bytes. A letter, a space, 47 bytes of text and a NUL
  // make 50, so 48 is one too many. A read request spends a letter, a space, the name, a NUL, the
  // five bytes of <EOC> and a NUL, which leaves 41 for the name.
  const std::string x41(41, 'x');
  const std::string x42(42, 'x');
  const std::string x47(47, 'x');
  const std::string x48(48, 'x');
  const std::string n60(60, 'n');
  const auto builds = builder::builds;
  const auto refuses = builder::refuses;
  // The s suffix keeps the NULs inside a literal; without it the string would end at the first
  // one. The rows also pin down how the two file parsers differ. Reading wants <EOC> right after
  // the name's NUL, so one byte late is "no <EOC>", and it still reports the name. Writing accepts
  // <EOC> further on, even with other bytes or no NUL before it, and reports an empty name when it
  // is missing. The empty password row is 50 bytes long, so the builder must pad with NULs.
  const request_case cases[] = {
      {"user name", user_request("alice"), "given alice", builds, "alice"},
      {"empty password", "p \0"s + std::string(47, '\0'), "given ", builds, ""},
      {"longest user name", user_request(x47), "given " + x47, builds, x47},
      {"u: over-long, no room for the NUL", user_request(x48), "given " + x48, refuses, x48},
      {"p: over-long, read whole", "p " + n60 + '\0', "given " + n60, refuses, n60},
      {"p: NUL in the text", "p a\0b\0"s, "given a", refuses, "a\0b"s},
      {"u: NUL at byte 1 keeps the name", "u\0bob\0"s, "kept"},
      {"u: nothing after the letter keeps the name", "u", "kept"},
      {"u: nothing after the space is the empty name", "u ", "given "},
      {"u: any byte 1 counts as the space", "uxbob\0"s, "given bob"},
      {"p: no NUL, to the last byte", "p secret", "given secret"},
      {"list", std::string(list_request), "valid", builds},
      {"quit", std::string(quit_request), "valid", builds},
      {"q: no NUL after <EOC>", "q<EOC>", "valid"},
      {"q: more after <EOC>", "q<EOC>x\0"s, "invalid"},
      {"l: space before <EOC>", "l <EOC>\0"s, "invalid"},
      {"l: NUL at byte 1", "l\0<EOC>\0"s, "invalid"},
      {"l: no <EOC>", "l", "invalid"},
      {"read", file_request('r', "dir/a.txt"), "ok dir/a.txt", builds, "dir/a.txt"},
      {"write", file_request('w', "b"), "ok b", builds, "b"},
      {"longest read name", file_request('r', x41), "ok " + x41, builds, x41},
      {"longest write name", file_request('w', x41), "ok " + x41, builds, x41},
      {"r: over-long, read whole", file_request('r', x42), "ok " + x42, refuses, x42},
      {"w: over-long, read whole", file_request('w', n60), "ok " + n60, refuses, n60},
      {"w: NUL in the name", file_request('w', "a\0b"s), "ok a", refuses, "a\0b"s},
      {"r: missing space", "ra.txt\0<EOC>\0"s, "no space"},
      {"r: NUL at byte 1", "r\0a\0<EOC>\0"s, "no space"},
      {"r: the letter alone", "r", "no space"},
      {"r: missing <EOC>", "r a.txt\0"s, "no <EOC> a.txt"},
      {"r: missing NUL, <EOC> in the name", "r a.txt<EOC>\0"s, "no <EOC> a.txt<EOC>"},
      {"r: <EOC> one byte late", "r a.txt\0\0<EOC>\0"s, "no <EOC> a.txt"},
      {"r: <EOC> cut short", "r a\0<EO"s, "no <EOC> a"},
      {"r: no NUL after <EOC>", "r a.txt\0<EOC>"s, "ok a.txt"},
      {"r: empty name", "r \0<EOC>\0"s, "ok "},
      {"w: missing space", "wa\0<EOC>\0"s, "no space"},
      {"w: <EOC> at byte 1", "w<EOC>\0"s, "no space"},
      {"w: missing <EOC>", "w a\0"s, "no <EOC> "},
      {"w: <EOC> cut short", "w a\0<EO"s, "no <EOC> "},
      {"w: no NUL, the name ends at <EOC>", "w a<EOC>", "ok a"},
      {"w: bytes between NUL and <EOC>", "w a\0junk<EOC>"s, "ok a"},
      {"w: empty name", "w <EOC>\0"s, "ok "},
  };
  for (const request_case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse(c.request), c.parsed);
    // Rows without a builder are parsed and no more; building from their empty text would say
    // nothing about the request.
    if (c.client == builder::builds) {
      EXPECT_EQ(build(c.request[0], c.text), c.request);
    }
    if (c.client == builder::refuses) {
      EXPECT_EQ(build(c.request[0], c.text), "");
    }
  }
  // A buffer too small for the request is refused as well.
  char small[8];
  // Letter, space, name and NUL would take four bytes here, yet the user request is still refused
  // at 8. The read request needs 10. The list request is 7 bytes, "l<EOC>" and its NUL, and so
  // fits.
  EXPECT_EQ(protocol::build_user_request(small, "a"), 0u);
  EXPECT_EQ(protocol::build_read_request(small, "a"), 0u);
  EXPECT_EQ(protocol::build_list_request(small), 7u);
}

TEST(ScanChunk, FindsWholeAndPartialMarkers) {
  struct scan_case {
    std::string piece;
    protocol::scan_kind kind;
    // For whole, the offset where the marker begins; for partial, how many bytes at the end may
    // begin one; for none it is not looked at.
    std::size_t pos_or_tail;
  };
  // The marker is six bytes, "<EOF>" and a NUL, so "ab<EOF>" is still a partial one of five bytes,
  // while "<EOF>x" is plain content. In "<<" the first '<' is already ruled out by the byte after
  // it, which leaves a tail of 1.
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
      // The result must hand over the tail's bytes as well as their number, equal to the end of
      // the piece.
      EXPECT_EQ(std::string(r.tail_bytes, r.tail), c.piece.substr(c.piece.size() - r.tail));
    }
  }
}

// The scan tests whole windows of bytes at once: a marker must be found, and the first
// one, at every offset, window edges included, among near-misses that look like it.
TEST(ScanChunk, FindsTheFirstMarkerAtEveryOffset) {
  std::string background;
  while (background.size() < 400) background += "<EOX>\0<\0\0\0\0\0ab<EOF\0"s;
  // The pattern is 19 bytes long, an odd length, so its near-misses shift against windows of a
  // power-of-two width. 21 copies make 399 bytes, and the cut at 400 leaves a lone '<' at the end.
  background.resize(400);
  // Runs from 0 to 394, the last place where six bytes still fit in 400.
  for (std::size_t at = 0; at + protocol::end_marker.size() <= background.size(); ++at) {
    SCOPED_TRACE(at);
    std::string piece = background;
    piece.replace(at, protocol::end_marker.size(), protocol::end_marker);
    // Where there is room, a second marker goes at the very end, so a scan that reports a later
    // one fails. At offsets above 388 the two would overlap, and the piece keeps the one.
    if (at + 2 * protocol::end_marker.size() <= piece.size())
      piece.replace(piece.size() - protocol::end_marker.size(), protocol::end_marker.size(), protocol::end_marker);
    const protocol::scan_result r = protocol::scan_chunk(piece.data(), piece.size());
    EXPECT_EQ(r.kind, protocol::scan_kind::whole);
    EXPECT_EQ(r.pos, at);
  }
  // Not whole, rather than none: the background ends in '<', which may begin a marker.
  EXPECT_NE(protocol::scan_chunk(background.data(), background.size()).kind, protocol::scan_kind::whole);
}

// Content rich in '<' and marker prefixes that never holds the whole marker.
std::string tricky_content(std::mt19937& rng, std::size_t size) {
  // "<EOF>" followed by the lone NUL piece makes a real marker by chance. The loop below turns
  // that NUL into 'x'; as 'x' is no byte of the marker, the repair cannot make another, and the
  // loop ends.
  static const std::string pieces[] = {"<", "<E", "<EO", "<EOF", "<EOF>", "<EOF>x", "<<EOF>", "a", "\0"s, "xyz"};
  std::string s;
  while (s.size() < size) s += pieces[rng() % std::size(pieces)];
  s.resize(size);
  while (s.find(protocol::end_marker) != std::string::npos) s[s.find(protocol::end_marker) + 5] = 'x';
  return s;
}

// Two connected stream sockets, each end owned by its member. Bytes can go both ways, which the
// file sending test uses. Resetting writer closes its end, and the receiver then sees the
// connection end.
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
    // Clamped to what is left, so at never passes the end; substr throws for a start beyond it.
    cut = std::min(cut, bytes.size() - at);
    send_bytes(fd, std::string_view(bytes).substr(at, cut));
    at += cut;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Whatever the cuts did not cover goes in one last send, which may be empty.
  send_bytes(fd, std::string_view(bytes).substr(at));
}

TEST(ReceiveStream, DeliversExactContentWhateverTheReceiveBoundaries) {
  // A fixed seed gives the same contents and cuts on each run, so a failing round can be repeated.
  std::mt19937 rng(20261222);
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    const std::string content = tricky_content(rng, rng() % 400);
    const std::string next_request = "q<EOC>\0"s;
    // The bytes of a following request come right behind the marker, to show that the receiver
    // does not swallow them.
    const std::string wire = content + std::string(protocol::end_marker) + next_request;
    std::vector<std::size_t> cuts;
    if (round % 3 == 0) {
      cuts.assign(wire.size(), 1);  // one byte per receive
    } else {
      // Split the marker at a chosen offset, with random cuts before it.
      std::size_t before = 0;
      while (before + 60 < content.size()) cuts.push_back(1 + rng() % 60), before += cuts.back();
      // The last cut takes the rest of the content and 1, 2, 4 or 5 bytes of the marker; a
      // remainder of 0 or 3 belongs to the one-byte rounds. With content of 130 bytes and cuts of
      // 50 and 40 in round 7, it is 40 + 1 = 41, so the marker is split after its '<'. The loop
      // above stops before it passes the end of the content, so the subtraction cannot wrap.
      cuts.push_back(content.size() - before + static_cast<std::size_t>(round % 6));
    }
    socket_pair p;
    std::thread sender([&] { send_in_cuts(p.writer.get(), wire, cuts); });
    std::string got;
    const protocol::stream_result r = protocol::receive_stream(p.reader, [&](const char* d, std::size_t n) {
      got.append(d, n);
      return true;
    });
    // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
    // that is still joinable ends the program.
    sender.join();
    ASSERT_TRUE(r.complete());
    EXPECT_EQ(got, content);
    EXPECT_EQ(r.bytes, content.size());
    std::string rest;
    char buf[16];
    while (rest.size() < next_request.size()) {
      // Asks for no more than is missing, as the bytes may come in several pieces, some of them
      // already taken from the socket along with the marker.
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
    // Sizes from 8 below the block to 2 above it move the marker across the block's end. At 6
    // below, the marker ends exactly there; from 5 to 1 below, it is cut; from the block size on,
    // it lies behind. At 2 above, a content ending in "<EOF>" has its first three bytes before the
    // end and two after.
    for (std::size_t size = protocol::stream_gather_block - 8; size <= protocol::stream_gather_block + 2; ++size) {
      SCOPED_TRACE(size);
      std::string content(size, 'a');
      content.replace(content.size() - std::min(content.size(), near_end.size()), near_end.size(), near_end);
      const std::string wire = content + std::string(protocol::end_marker) + "next";
      socket_pair p;
      // Sent from another thread, because a wire of this size may be more than the socket buffers
      // hold, and the send would then wait for a reader.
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
      // Compared inside EXPECT_TRUE so that a failure does not print two whole blocks.
      EXPECT_TRUE(got == content);
      // However much is gathered at once, the sink gets it in pieces of at most stream_block
      // bytes.
      EXPECT_LE(largest_piece, protocol::stream_block);
      std::string rest;
      char buf[8];
      // n starts at 1 just to enter the loop; 0 or an error ends it. An error is counted as 0
      // bytes, since a negative number would become a huge length.
      for (ssize_t n = 1; n > 0 && rest.size() < 4;) {
        n = p.reader.receive(buf, 4 - rest.size());
        rest.append(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
      }
      EXPECT_EQ(rest, "next");
    }
  }
}

TEST(ReceiveStream, TellsASplitMarkerFromAWholeOne) {
  // Both ends of the range are unsplit cases: at 0 the marker comes whole in the second send, at 6
  // whole in the first, with nothing left to send later.
  for (std::size_t split = 0; split <= protocol::end_marker.size(); ++split) {
    SCOPED_TRACE(split);
    socket_pair p;
    const std::string wire = "data" + std::string(protocol::end_marker);
    send_bytes(p.writer.get(), wire.substr(0, 4 + split));
    std::thread later([&] {
      // Long enough for the receiver to take the first part by itself; were both parts received
      // together, a split marker would count as whole.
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
  // The bytes already sent can still be read after the close, and then the stream ends. Without
  // the close the receiver would wait forever for the rest of the marker.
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
  // Both flags are atomic because the sink sets or reads them on this thread while the other
  // thread does the opposite.
  std::atomic<bool> before_marker = false;
  std::atomic<bool> rest_sent = false;
  std::thread later([&] {
    // The names must reach the sink while the rest of the stream is still to come.
    for (int i = 0; i < 100 && !before_marker; ++i) std::this_thread::sleep_for(10ms);
    // Set before the send, so that a sink call brought about by the last bytes cannot pass for an
    // early one. The wait above gives up after about a second, so a receiver that holds the names
    // back fails the test instead of hanging it.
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
  // "<E" came with the names and the other four bytes later.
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
  // complete() speaks of the stream alone; a sink that refused shows in sink_ok. After its first
  // refusal it is not called again.
  EXPECT_FALSE(r.sink_ok);
  EXPECT_EQ(calls, 1);
  char rest[8];
  // Asks for 8 bytes and gets the 4 of "next": the content was read past up to the marker and no
  // further.
  EXPECT_EQ(p.reader.receive(rest, sizeof rest), 4);
}

TEST(SendFileContent, SendsTheWholeFileAndNoMarker) {
  temp_dir dir;
  std::mt19937 rng(7);
  // Not a multiple of the block, so the last piece is a short one of 17 bytes.
  std::string content(3 * protocol::stream_block + 17, '\0');
  for (char& c : content) c = static_cast<char>(rng());
  write_text(dir / "f", content);
  base::unique_fd file(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  socket_pair p;
  std::string got;
  // The pair is used the other way round here: the connection sends and the bare descriptor reads.
  // The reading needs its own thread, or the send could fill the socket buffers and stop.
  std::thread reader([&] {
    got = recv_until_close(p.writer.get(), 10000ms);
  });
  const protocol::send_result r = protocol::send_checked_file_content(p.reader, file.get(), 0);
  // Must come before the join: the reading thread goes on until the connection closes or its time
  // runs out.
  p.reader.close();
  reader.join();
  EXPECT_EQ(r.status, protocol::send_status::ok);
  EXPECT_EQ(r.bytes, content.size());
  EXPECT_EQ(got, content);
}

// Whether the whole file holds the end marker, as a check of its whole length tells.
std::optional<bool> file_contains_marker(int fd) {
  // The largest limit makes the check cover the whole file. A failed check gives no value, so it
  // cannot be mistaken for a file without a marker.
  const std::optional<protocol::start_check> c =
      protocol::check_file_start(fd, std::numeric_limits<std::uint64_t>::max());
  if (!c) return std::nullopt;
  return c->marker;
}

TEST(FileContainsMarker, SeesMarkersAcrossReadBlocks) {
  temp_dir dir;
  const std::string path = dir / "f";
  // The marker at the file's start, cut three and three by a block's end, ending exactly at a
  // block's end, and inside the short third block.
  for (std::size_t offset : {std::size_t{0}, protocol::stream_block - 3, protocol::stream_block - 6, 2 * protocol::stream_block + 1}) {
    SCOPED_TRACE(offset);
    std::string content(2 * protocol::stream_block + 100, 'a');
    content.replace(offset, protocol::end_marker.size(), protocol::end_marker);
    write_text(path, content);
    base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(file_contains_marker(fd.get()), std::optional<bool>(true));
  }
  // The file ends after five of the marker's six bytes, since adding a literal does not add its
  // NUL. The block full of '<' before it offers a possible start at each byte.
  write_text(path, std::string(protocol::stream_block, '<') + "<EOF>");
  base::unique_fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_EQ(file_contains_marker(fd.get()), std::optional<bool>(false));
}


// Where a request ends, plain and extended, and above all when its bytes stop right after
// "<EOC>": an extended 'r' or 'w' waits for its NUL there, since its block comes next.
TEST(RequestFraming, EndsWhereTheRequestCanNoLongerGrow) {
  using protocol::framing;
  const std::string user = user_request("alice");
  struct framing_case {
    const char* label;
    std::string bytes;
    std::optional<std::size_t> plain, extended;
  };
  const framing_case cases[] = {
      {"r whole", "r a\0<EOC>\0"s, 10, 10},
      {"r with its block after it", "r a\0<EOC>\0R\x1b\0\0"s, 10, 10},
      {"r cut right after <EOC>", "r a\0<EOC>"s, 9, std::nullopt},
      {"w cut right after <EOC>", "w a\0<EOC>"s, 9, std::nullopt},
      {"w without the name's NUL, cut after <EOC>", "w a<EOC>"s, 8, std::nullopt},
      {"w cut inside <EOC>", "w a\0<EO"s, std::nullopt, std::nullopt},
      {"r cut after its name", "r a\0"s, std::nullopt, std::nullopt},
      {"r ending at its second NUL", "r a\0x\0<EOC>\0"s, 6, 6},
      {"l without its NUL", "l<EOC>"s, 6, 6},
      {"q whole", "q<EOC>\0"s, 7, 7},
      {"u whole", user, 50, 50},
      {"u cut", user.substr(0, 49), std::nullopt, std::nullopt},
      {"a letter without a command", "x<EOC>"s, 6, 6},
  };
  for (const framing_case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(protocol::request_length(c.bytes, framing::plain), c.plain);
    EXPECT_EQ(protocol::request_length(c.bytes, framing::extended), c.extended);
  }
}

// A request whose bytes stop right after "<EOC>" takes the NUL that comes in a segment of
// its own within the grace; what else comes then is the next request's. The first part
// waits in the connection's read-ahead, which the first receive takes alone, so that the
// rest, already sent, comes in a receive of its own.
TEST(RequestFraming, ANulAfterABareEocWithinTheGraceIsTheRequestsOwn) {
  using protocol::framing;
  struct grace_case {
    const char* label;
    framing how;
    std::string first;
    std::optional<std::string> rest;  // nothing: the peer sends no more and stays
    protocol::read_status status;
    std::string request;
    std::string left;  // what the next reader gets
  };
  const auto request = protocol::read_status::request;
  const grace_case cases[] = {
      {"plain upload", framing::plain, "w a\0<EOC>"s, "\0hello"s, request, "w a\0<EOC>\0"s,
       "hello"},
      {"plain list", framing::plain, "l<EOC>"s, "\0"s, request, "l<EOC>\0"s, ""},
      {"plain read, then another request", framing::plain, "r a\0<EOC>"s, "r b\0<EOC>\0"s,
       request, "r a\0<EOC>"s, "r b\0<EOC>\0"s},
      {"plain quit without its NUL", framing::plain, "q<EOC>"s, std::nullopt, request, "q<EOC>",
       ""},
      {"extended upload and its block", framing::extended, "w a\0<EOC>"s, "\0W\x0b"s, request,
       "w a\0<EOC>\0"s, "W\x0b"},
      {"extended read waits for its NUL past the grace", framing::extended, "r a\0<EOC>"s,
       std::nullopt, protocol::read_status::timed_out, "", ""},
  };
  for (const grace_case& c : cases) {
    SCOPED_TRACE(c.label);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    protocol::connection conn{base::unique_fd(fds[0])};
    const base::unique_fd peer(fds[1]);
    conn.unread(c.first.data(), c.first.size());
    if (c.rest) {
      ASSERT_TRUE(send_bytes(peer.get(), *c.rest));
    }
    // Without more to come, the wait ends with the grace, or the deadline.
    const auto deadline = std::chrono::steady_clock::now() + (c.rest ? 5s : 300ms);
    std::array<char, protocol::max_request_size> buf{};
    const protocol::read_request_result got =
        protocol::read_request(conn, buf, deadline, c.how, 50ms);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(std::string(got.request), c.request);
    std::string left;
    char more[64];
    while (left.size() < c.left.size()) {
      const std::optional<ssize_t> n = conn.receive_by(more, sizeof more, deadline);
      if (!n || *n <= 0) break;
      left.append(more, static_cast<std::size_t>(*n));
    }
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace

}  // namespace fsrv::test
