#include "protocol/stream.h"

#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "protocol/tokens.h"

scan_result scan_chunk(const char* data, std::size_t n) {
  scan_result r;
  if (n == 0) return r;
  if (const void* hit = ::memmem(data, n, end_marker.data(), end_marker.size())) {
    r.kind = scan_kind::whole;
    r.pos = static_cast<std::size_t>(static_cast<const char*>(hit) - data);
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

void deliver(const stream_sink& sink, stream_result& r, const char* data, std::size_t n) {
  if (n == 0 || !r.sink_ok) return;
  if (sink(data, n))
    r.bytes += n;
  else
    r.sink_ok = false;
}

}  // namespace

stream_result receive_stream(connection& conn, const stream_sink& sink) {
  // The held bytes (a possible start of a split marker) stay at the front of the buffer,
  // so each scan sees them joined to the next receive.
  std::vector<char> buf(stream_block + end_marker.size());
  std::size_t held = 0;
  stream_result r;
  for (;;) {
    const ssize_t got = conn.receive(buf.data() + held, stream_block);
    if (got <= 0) {
      r.end = got == 0 ? stream_end::closed : stream_end::failed;
      r.error = got == 0 ? 0 : errno;
      return r;
    }
    const std::size_t len = held + static_cast<std::size_t>(got);
    const scan_result s = scan_chunk(buf.data(), len);
    if (s.kind == scan_kind::whole) {
      deliver(sink, r, buf.data(), s.pos);
      const std::size_t after = s.pos + end_marker.size();
      if (after < len) conn.unread(buf.data() + after, len - after);
      r.end = s.pos < held ? stream_end::split : stream_end::whole;
      return r;
    }
    const std::size_t keep = s.kind == scan_kind::partial ? s.tail : 0;
    deliver(sink, r, buf.data(), len - keep);
    std::memmove(buf.data(), buf.data() + len - keep, keep);
    held = keep;
  }
}

namespace {

// Errors of sendfile that belong to the socket side; anything else is the file's.
bool is_send_error(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == EBADF;
}

send_result copy_file_content(connection& conn, int fd, send_result r,
                              const send_progress& progress) {
  std::vector<char> buf(stream_block);
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      r.status = send_status::read_failed;
      r.error = errno;
      return r;
    }
    if (n == 0) return r;
    if (!conn.send_all(buf.data(), static_cast<std::size_t>(n))) {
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
    const ssize_t n = ::sendfile(conn.fd(), fd, nullptr, chunk);
    if (n > 0) {
      r.bytes += static_cast<std::uint64_t>(n);
      if (progress) progress(r.bytes);
      continue;
    }
    if (n == 0) return r;
    const int err = errno;
    if (err == EINTR) continue;
    if ((err == EINVAL || err == ENOSYS) && r.bytes == 0)
      return copy_file_content(conn, fd, r, progress);
    r.status = is_send_error(err) ? send_status::send_failed : send_status::read_failed;
    r.error = err;
    return r;
  }
}

std::optional<bool> file_contains_marker(int fd) {
  // Each block starts with the last five bytes of the one before, so a marker that
  // straddles two reads is still seen.
  constexpr std::size_t overlap = end_marker.size() - 1;
  std::vector<char> buf(stream_block + overlap);
  std::size_t kept = 0;
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buf.data() + kept, stream_block, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return false;
    offset += n;
    const std::size_t len = kept + static_cast<std::size_t>(n);
    if (::memmem(buf.data(), len, end_marker.data(), end_marker.size())) return true;
    kept = std::min(len, overlap);
    std::memmove(buf.data(), buf.data() + len - kept, kept);
  }
}
