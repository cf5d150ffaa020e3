#include "protocol/stream.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "base/io.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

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

const char* stream_end_trace(stream_end end) {
  return end == stream_end::split ? "\nMATCH CASE\n" : "\nFOUND CASE\n";
}

namespace {

// The kernel copies into user memory at a fraction of its speed when the destination sits
// a little past a page boundary while the source is page-aligned (each load then aliases
// a store just made), so receives and file reads land on a page boundary.
constexpr std::size_t page_size = 4096;

char* page_aligned(char* p) {
  const auto misalignment = reinterpret_cast<std::uintptr_t>(p) % page_size;
  return misalignment == 0 ? p : p + (page_size - misalignment);
}

// Hands bytes to the sink in pieces of at most stream_block. The page cache backs a write
// with folios as large as the write; on virtual machines that hand free memory back to
// their host, large folios often come from such memory and are slow to fill (a 1 GiB
// download into a file in 2 MiB writes ran at half the speed of 256 KiB writes).
void deliver(const stream_sink& sink, stream_result& r, const char* data, std::size_t n) {
  while (n > 0 && r.sink_ok) {
    const std::size_t piece = std::min(n, stream_block);
    if (sink(data, piece))
      r.bytes += piece;
    else
      r.sink_ok = false;
    data += piece;
    n -= piece;
  }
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

stream_result receive_stream(connection& conn, const stream_sink& sink, stream_pace pace) {
  // Receives gather in one block, which goes to the sink when it is full or the marker
  // has come. The last bytes of a full block that may begin a split marker are held back
  // just before the landing place, so that the next scan sees them joined to what follows.
  const auto buf = std::make_unique_for_overwrite<char[]>(stream_gather_block + 2 * page_size);
  char* const landing = page_aligned(buf.get() + end_marker.size());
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
    const std::size_t keep = hand_over_but_marker_start(sink, r, block, len);
    std::memmove(landing - keep, block + len - keep, keep);
    held = keep;
    filled = 0;
  }
}

namespace {

send_result copy_file_content(connection& conn, int fd, send_result r,
                              const send_progress& progress) {
  std::vector<char> buf(stream_block + page_size);
  char* const block = page_aligned(buf.data());
  for (;;) {
    const ssize_t n = base::read_some(fd, block, stream_block);
    if (n < 0) {
      r.status = send_status::read_failed;
      r.error = errno;
      return r;
    }
    if (n == 0) return r;
    if (!conn.send_all(block, static_cast<std::size_t>(n))) {
      r.status = send_status::send_failed;
      r.error = errno;
      return r;
    }
    r.bytes += static_cast<std::uint64_t>(n);
    if (progress) progress(r.bytes);
  }
}

}  // namespace

send_result send_file_content(connection& conn, int fd, const send_progress& progress) {
  send_result r;
  // Bytes read ahead are never sent from here: stream content goes straight to the socket.
  constexpr std::size_t chunk = std::size_t{4} * 1024 * 1024;
  for (;;) {
    const ssize_t n = conn.send_from_file(fd, chunk);
    if (n > 0) {
      r.bytes += static_cast<std::uint64_t>(n);
      if (progress) progress(r.bytes);
      continue;
    }
    if (n == 0) return r;
    const int err = errno;
    if ((err == EINVAL || err == ENOSYS) && r.bytes == 0)
      return copy_file_content(conn, fd, r, progress);
    r.status = conn.send_failed() ? send_status::send_failed : send_status::read_failed;
    r.error = err;
    return r;
  }
}

std::optional<bool> file_contains_marker(int fd) {
  // Each block starts with the last five bytes of the one before, so a marker that
  // straddles two reads is still seen.
  constexpr std::size_t overlap = end_marker.size() - 1;
  std::vector<char> buf(stream_block + 2 * page_size);
  char* const landing = page_aligned(buf.data() + overlap);
  std::size_t kept = 0;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = base::pread_some(fd, landing, stream_block, offset);
    if (n < 0) return std::nullopt;
    if (n == 0) return false;
    offset += n;
    const char* const block = landing - kept;
    const std::size_t len = kept + static_cast<std::size_t>(n);
    if (find_end_marker(block, len)) return true;
    const std::size_t keep = std::min(len, overlap);
    std::memmove(landing - keep, block + len - keep, keep);
    kept = keep;
  }
}

}  // namespace fsrv::protocol
