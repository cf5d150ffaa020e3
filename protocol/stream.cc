#include "protocol/stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>

#include "base/io.h"
#include "base/read_ahead.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

// Receives and file reads land on a page boundary (page_aligned_block), and file reads
// start on a page of the file.
constexpr std::size_t page_size = 4096;

// The first end marker in data, or nullptr. Every marker has a '<' with a NUL five bytes
// on; a window of bytes is tested for such a pair in one branch-free loop that the
// compiler turns into vector code, and only a window that has one is searched in full.
// Several times faster than memmem alone, whatever the content.
// How far a marker reaches past its first byte.
constexpr std::size_t marker_reach = end_marker.size() - 1;

const char* find_end_marker(const char* data, std::size_t n) {
  constexpr std::size_t window = 128;
  const auto* bytes = reinterpret_cast<const unsigned char*>(data);
  std::size_t at = 0;
  for (; n > marker_reach && at + window <= n - marker_reach; at += window) {
    unsigned char pair_seen = 0;
    for (std::size_t k = 0; k < window; ++k)
      pair_seen |=
          static_cast<unsigned char>((bytes[at + k] == '<') & (bytes[at + k + marker_reach] == 0));
    if (pair_seen == 0) continue;
    if (const void* hit =
            ::memmem(data + at, window + marker_reach, end_marker.data(), end_marker.size()))
      return static_cast<const char*>(hit);
  }
  return static_cast<const char*>(::memmem(data + at, n - at, end_marker.data(), end_marker.size()));
}

}  // namespace

scan_result scan_chunk(const char* data, std::size_t n) {
  scan_result r;
  if (n == 0) return r;
  if (const char* hit = find_end_marker(data, n)) {
    r.kind = scan_kind::whole;
    r.pos = static_cast<std::size_t>(hit - data);
    return r;
  }
  for (std::size_t t = std::min<std::size_t>(n, end_marker.size() - 1); t > 0; --t) {
    if (std::memcmp(data + n - t, end_marker.data(), t) == 0) {
      r.kind = scan_kind::partial;
      r.tail = t;
      std::memcpy(r.tail_bytes, data + n - t, t);
      return r;
    }
  }
  return r;
}

page_aligned_block::page_aligned_block(std::size_t size, std::size_t before)
    : storage_(std::make_unique_for_overwrite<char[]>(size + before + page_size)) {
  char* const p = storage_.get() + before;
  const auto misalignment = reinterpret_cast<std::uintptr_t>(p) % page_size;
  data_ = misalignment == 0 ? p : p + (page_size - misalignment);
}

// The page cache backs a write with folios as large as the write; on virtual machines
// that hand free memory back to their host, large folios often come from such memory and
// are slow to fill (a 1 GiB download into a file in 2 MiB writes ran at half the speed of
// 256 KiB writes): hence pieces of stream_block.
void hand_to_sink(const stream_sink& sink, const char* data, std::size_t n,
                  std::uint64_t& handed, bool& sink_ok) {
  while (n > 0 && sink_ok) {
    const std::size_t piece = std::min(n, stream_block);
    if (sink(data, piece))
      handed += piece;
    else
      sink_ok = false;
    data += piece;
    n -= piece;
  }
}

const char* stream_end_trace(stream_end end) {
  return end == stream_end::split ? "\nMATCH CASE\n" : "\nFOUND CASE\n";
}

namespace {

void deliver(const stream_sink& sink, stream_result& r, const char* data, std::size_t n) {
  hand_to_sink(sink, data, n, r.bytes, r.sink_ok);
}

// Hands over len bytes but for a possible start of a marker at their end, and returns the
// length of that start (0 to 5).
std::size_t hand_over_but_marker_start(const stream_sink& sink, stream_result& r,
                                       const char* block, std::size_t len) {
  const std::size_t from = len > marker_reach ? len - marker_reach : 0;
  const scan_result s = scan_chunk(block + from, len - from);
  const std::size_t keep = s.kind == scan_kind::partial ? s.tail : 0;
  deliver(sink, r, block, len - keep);
  return keep;
}

}  // namespace

stream_result receive_stream(connection& conn, const stream_sink& sink, stream_pace pace,
                             sink_refusal refusal) {
  // Receives gather in one block, which goes to the sink when it is full or the marker
  // has come. The last bytes of a full block that may begin a split marker are held back
  // just before the landing place, so that the next scan sees them joined to what follows.
  const page_aligned_block buf(stream_gather_block, end_marker.size());
  char* const landing = buf.data();
  std::size_t held = 0;    // bytes held back from the block before
  std::size_t filled = 0;  // bytes received into this block
  stream_result r;
  for (;;) {
    char* const block = landing - held;
    const ssize_t got = conn.receive(landing + filled, stream_gather_block - filled);
    if (got <= 0) {
      // errno first: the sink's writes may change it.
      r.error = got == 0 ? 0 : errno;
      r.end = got == 0 ? stream_end::closed : stream_end::failed;
      hand_over_but_marker_start(sink, r, block, held + filled);
      return r;
    }
    const std::size_t scanned = held + filled;
    filled += static_cast<std::size_t>(got);
    const std::size_t len = held + filled;
    // A marker that began in bytes scanned before starts at most five bytes back.
    const std::size_t from = scanned > marker_reach ? scanned - marker_reach : 0;
    const scan_result s = scan_chunk(block + from, len - from);
    if (s.kind == scan_kind::whole) {
      const std::size_t pos = from + s.pos;
      deliver(sink, r, block, pos);
      const std::size_t after = pos + end_marker.size();
      if (after < len) conn.unread(block + after, len - after);
      r.end = pos < scanned ? stream_end::split : stream_end::whole;
      return r;
    }
    if (pace == stream_pace::gather && filled < stream_gather_block) continue;
    // The scan above has already found a possible start of a marker at the end.
    const std::size_t keep = s.kind == scan_kind::partial ? s.tail : 0;
    deliver(sink, r, block, len - keep);
    if (!r.sink_ok && refusal == sink_refusal::stop) {
      r.end = stream_end::refused;
      return r;
    }
    std::memmove(landing - keep, block + len - keep, keep);
    held = keep;
    filled = 0;
  }
}

namespace {

// Reads a file forward in blocks from an offset before which no end marker begins, and
// tells how far no marker begins. Each block is scanned with the last five bytes of the
// block before it, so a marker that straddles two reads is still seen; those five bytes
// are cleared only with the next block, or at the end of the file.
class marker_cursor {
 public:
  enum class step { more, end, marker, failed };

  // Reads start on a page of the file, as the landing place is on one of memory (a few
  // bytes before from are checked again): a read from the middle of a page into the
  // start of one copies at a fraction of the speed, and took four times the CPU.
  marker_cursor(int fd, std::uint64_t from)
      : fd_(fd), next_(from / page_size * page_size), cleared_(from),
        buf_(stream_block, marker_reach), landing_(buf_.data()) {}
  // landing_ points into buf_: a copy would read into another cursor's buffer.
  marker_cursor(const marker_cursor&) = delete;
  marker_cursor& operator=(const marker_cursor&) = delete;

  // Reads and checks the next block.
  step advance() {
    const ssize_t n = base::pread_some(fd_, landing_, stream_block, static_cast<off_t>(next_));
    if (n < 0) {
      error_ = errno;
      return step::failed;
    }
    const char* const block = landing_ - kept_;
    if (n == 0) {
      fresh_ = {block, kept_};
      cleared_ = next_;
      kept_ = 0;
      return step::end;
    }
    const std::size_t len = kept_ + static_cast<std::size_t>(n);
    if (find_end_marker(block, len)) return step::marker;
    next_ += static_cast<std::uint64_t>(n);
    const std::size_t keep = std::min(len, marker_reach);
    fresh_ = {block, len - keep};
    cleared_ = next_ - keep;
    // The bytes just cleared stay readable until the next advance.
    std::memcpy(carry_, block + len - keep, keep);
    kept_ = keep;
    return step::more;
  }

  // Moves the held-back bytes in front of the landing place for the next read; separate
  // from advance so that the bytes it cleared can still be sent from the buffer.
  void settle() { std::memcpy(landing_ - kept_, carry_, kept_); }

  std::uint64_t cleared() const { return cleared_; }
  std::uint64_t read_to() const { return next_; }
  // The bytes the last advance cleared, where the file was read.
  std::span<const char> fresh() const { return fresh_; }
  int error() const { return error_; }

 private:
  int fd_;
  std::uint64_t next_;  // offset of the next read
  std::uint64_t cleared_;  // no marker begins before this offset
  page_aligned_block buf_;
  char* landing_;
  std::size_t kept_ = 0;
  char carry_[marker_reach] = {};
  std::span<const char> fresh_;
  int error_ = 0;
};

// How far the check has cleared a file, and whether it goes on: more, or ended with the
// end of the file, a marker at cleared or past it, or a failed read (its errno).
struct clearance {
  std::uint64_t cleared = 0;
  marker_cursor::step state = marker_cursor::step::more;
  int error = 0;
};

// The result of a send once the check has ended and every cleared byte has gone.
send_result finished(const clearance& c, send_result r) {
  if (c.state == marker_cursor::step::marker) r.status = send_status::marker;
  if (c.state == marker_cursor::step::failed) {
    r.status = send_status::read_failed;
    r.error = c.error;
  }
  return r;
}

// Every block read, checked and sent from the buffer it was read into: what goes out is
// exactly what was checked. For connections that cannot send from the file.
send_result copy_checked(connection& conn, int fd, const send_progress& progress) {
  marker_cursor cursor(fd, 0);
  send_result r;
  for (;;) {
    const marker_cursor::step step = cursor.advance();
    if (step == marker_cursor::step::marker || step == marker_cursor::step::failed)
      return finished({cursor.cleared(), step, cursor.error()}, r);
    const std::span<const char> bytes = cursor.fresh();
    if (!bytes.empty() && !conn.send_all(bytes.data(), bytes.size())) {
      r.status = send_status::send_failed;
      r.error = errno;
      return r;
    }
    r.bytes += bytes.size();
    if (progress && !bytes.empty()) progress(r.bytes);
    if (step == marker_cursor::step::end) return r;
    cursor.settle();
  }
}

// Tells a send straight from the file how far it may go: how far no end marker begins,
// from an offset checked already. It owns the cursor that reads the file past that
// offset, and moves it in one of two forms. Inline, the sender's own wait reads and
// checks the next block: for the block after the checked start (it starts a page back,
// so for a small file it ends at the end checked already, and no thread is started), and
// for every block when no thread could be had. Threaded, once the file goes on past that
// block, a helper thread (base::read_ahead) moves the cursor alone, at most scout_lead
// bytes past what has been sent: what it read is still in the page cache when it is
// sent, the check costs no time of its own, and a slow peer does not have the whole file
// read ahead of it.
class marker_clearance {
 public:
  marker_clearance(int fd, std::uint64_t checked) : cursor_(fd, checked), checked_(checked) {}
  marker_clearance(const marker_clearance&) = delete;
  marker_clearance& operator=(const marker_clearance&) = delete;
  // The helper thread is stopped and joined first (scout_ is the last member).
  ~marker_clearance() = default;

  // Waits until bytes past sent are cleared, or the check has ended.
  clearance wait_past(std::uint64_t sent) {
    if (scout_.running()) {
      const base::reader_report r = scout_.wait_until(sent + 1);
      return {std::max(checked_, r.reached), static_cast<marker_cursor::step>(r.end), r.error};
    }
    for (;;) {
      const clearance c = step_inline(sent);
      if (c.cleared > sent || c.state != marker_cursor::step::more) return c;
    }
  }

  // Takes note that bytes up to sent have gone, so that the helper may read further.
  void note_sent(std::uint64_t sent) { scout_.allow(sent + scout_lead); }

 private:
  static constexpr std::uint64_t scout_lead = std::uint64_t{16} * 1024 * 1024;
  static_assert(static_cast<int>(marker_cursor::step::more) == 0,
                "a reader that goes on reports the end 0");

  // One block: read, checked, and its held-back bytes settled.
  base::reader_report advance() {
    const marker_cursor::step step = cursor_.advance();
    cursor_.settle();
    return {cursor_.cleared(), cursor_.read_to(), static_cast<int>(step), cursor_.error()};
  }

  clearance step_inline(std::uint64_t sent) {
    const base::reader_report r = advance();
    const auto step = static_cast<marker_cursor::step>(r.end);
    const clearance c{std::max(checked_, r.reached), step, r.error};
    if (!tried_thread_ && step == marker_cursor::step::more && r.reached > checked_) {
      tried_thread_ = true;
      // From here the cursor is the helper's, unless no thread could be had.
      scout_.start([this](std::uint64_t) { return advance(); }, r, sent + scout_lead);
    }
    return c;
  }

  // Moved by the sender's waits until the helper thread starts, then by that thread alone.
  marker_cursor cursor_;
  const std::uint64_t checked_;
  bool tried_thread_ = false;
  base::read_ahead scout_;
};

// Sends the file straight from it (sendfile), each time up to where it is cleared, until
// the check has ended: wait for clearance, send up to it, repeat. nullopt when the file
// cannot be sent that way (sendfile refuses it before a byte went); the helper thread has
// stopped by then.
std::optional<send_result> send_cleared_from_file(connection& conn, int fd,
                                                  std::uint64_t checked,
                                                  const send_progress& progress) {
  marker_clearance source(fd, checked);
  send_result r;
  for (clearance c{checked}; ; c = source.wait_past(r.bytes)) {
    while (r.bytes < c.cleared) {
      const ssize_t n = conn.send_from_file(fd, std::min<std::uint64_t>(c.cleared - r.bytes, file_send_chunk));
      if (n == 0) return r;  // the file was cut short meanwhile
      if (n < 0) {
        const int err = errno;
        if ((err == EINVAL || err == ENOSYS) && r.bytes == 0) return std::nullopt;
        r.status = conn.send_failed() ? send_status::send_failed : send_status::read_failed;
        r.error = err;
        return r;
      }
      r.bytes += static_cast<std::uint64_t>(n);
      source.note_sent(r.bytes);
      if (progress) progress(r.bytes);
    }
    if (c.state != marker_cursor::step::more) return finished(c, r);
  }
}

}  // namespace

std::optional<start_check> check_file_start(int fd, std::uint64_t length) {
  marker_cursor cursor(fd, 0);
  start_check c;
  for (;;) {
    const marker_cursor::step step = cursor.advance();
    if (step == marker_cursor::step::failed) {
      errno = cursor.error();
      return std::nullopt;
    }
    c.checked = cursor.cleared();
    if (step == marker_cursor::step::marker) c.marker = true;
    if (step != marker_cursor::step::more || cursor.read_to() >= length) return c;
    cursor.settle();
  }
}

send_result send_checked_file_content(connection& conn, int fd, std::uint64_t checked,
                                      const send_progress& progress) {
  if (conn.sends_files_directly()) {
    if (const std::optional<send_result> sent = send_cleared_from_file(conn, fd, checked, progress))
      return *sent;
  }
  return copy_checked(conn, fd, progress);
}

}  // namespace fsrv::protocol
