#include "protocol/sized_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/io.h"
#include "base/unique_fd.h"

namespace fsrv::protocol {

namespace {

std::size_t at_most(std::uint64_t left, std::size_t cap) {
  return static_cast<std::size_t>(std::min<std::uint64_t>(left, cap));
}

// Sends the file straight from the page cache up to length. nullopt when the kernel
// cannot send this file so and nothing has gone: the caller reads it instead.
std::optional<send_result> send_directly(connection& conn, int fd, std::uint64_t length,
                                         const send_progress& progress) {
  send_result r;
  while (r.bytes < length) {
    const ssize_t n = conn.send_from_file(fd, at_most(length - r.bytes, file_send_chunk));
    if (n > 0) {
      r.bytes += static_cast<std::uint64_t>(n);
      if (progress) progress(r.bytes);
      continue;
    }
    if (n == 0) {
      r.status = send_status::shrank;
      return r;
    }
    const int err = errno;
    if (!conn.send_failed() && (err == EINVAL || err == ENOSYS) && r.bytes == 0)
      return std::nullopt;
    r.status = conn.send_failed() ? send_status::send_failed : send_status::read_failed;
    r.error = err;
    return r;
  }
  return r;
}

// Reads the file in large blocks up to length and sends each block as it was read.
send_result read_and_send(connection& conn, int fd, std::uint64_t length,
                          const send_progress& progress) {
  send_result r;
  if (length == 0) return r;
  const page_aligned_block block(at_most(length, stream_block));
  while (r.bytes < length) {
    const ssize_t n = base::read_some(fd, block.data(), at_most(length - r.bytes, stream_block));
    if (n <= 0) {
      r.status = n == 0 ? send_status::shrank : send_status::read_failed;
      r.error = n == 0 ? 0 : errno;
      return r;
    }
    if (!conn.send_all(block.data(), static_cast<std::size_t>(n))) {
      r.status = send_status::send_failed;
      r.error = errno;
      return r;
    }
    r.bytes += static_cast<std::uint64_t>(n);
    if (progress) progress(r.bytes);
  }
  return r;
}

// Sends zeros from sent up to length, in place of the bytes the file did not give.
bool send_zeros(connection& conn, std::uint64_t sent, std::uint64_t length,
                const send_progress& progress) {
  const std::vector<char> zeros(at_most(length - sent, stream_block), 0);
  while (sent < length) {
    const std::size_t n = at_most(length - sent, zeros.size());
    if (!conn.send_all(zeros.data(), n)) return false;
    sent += n;
    if (progress) progress(sent);
  }
  return true;
}

}  // namespace

send_result send_file_or_stop(connection& conn, int fd, std::uint64_t length,
                              const send_progress& progress) {
  std::optional<send_result> r;
  if (conn.sends_files_directly()) r = send_directly(conn, fd, length, progress);
  if (!r) r = read_and_send(conn, fd, length, progress);
  return *r;
}

send_result send_file_exact(connection& conn, int fd, std::uint64_t length,
                            const send_progress& progress) {
  send_result r = send_file_or_stop(conn, fd, length, progress);
  if ((r.status == send_status::shrank || r.status == send_status::read_failed) &&
      !send_zeros(conn, r.bytes, length, progress)) {
    r.status = send_status::send_failed;
    r.error = errno;
  }
  return r;
}

namespace {

// Receives the bytes from r.received up to length into r, gathering them into one block
// of up to stream_gather_block (smaller for a shorter stream) that goes to the sink when
// it is full, or at once with each_receive.
void receive_rest(connection& conn, std::uint64_t length, const stream_sink& sink,
                  stream_pace pace, sink_refusal refusal, sized_result& r) {
  if (r.received >= length) {
    r.end = !r.sink_ok && refusal == sink_refusal::stop ? sized_end::refused : sized_end::complete;
    return;
  }
  const std::size_t capacity = at_most(length - r.received, stream_gather_block);
  const page_aligned_block block(capacity);
  std::size_t filled = 0;
  while (r.received < length) {
    if (!r.sink_ok && refusal == sink_refusal::stop) {
      r.end = sized_end::refused;
      return;
    }
    const ssize_t got =
        conn.receive(block.data() + filled, at_most(length - r.received, capacity - filled));
    if (got <= 0) {
      // errno first: the sink's writes may change it.
      r.error = got == 0 ? 0 : errno;
      r.end = got == 0 ? sized_end::closed : sized_end::failed;
      hand_to_sink(sink, block.data(), filled, r.bytes, r.sink_ok);
      return;
    }
    filled += static_cast<std::size_t>(got);
    r.received += static_cast<std::uint64_t>(got);
    if (pace == stream_pace::gather && filled < capacity && r.received < length) continue;
    hand_to_sink(sink, block.data(), filled, r.bytes, r.sink_ok);
    filled = 0;
  }
  r.end = !r.sink_ok && refusal == sink_refusal::stop ? sized_end::refused : sized_end::complete;
}

// The largest pipe asked for. Each splice from the socket moves at most what the pipe
// holds, so a larger one takes fewer calls per byte: into a file, a 2 MiB pipe was the
// fastest of 256 KiB, 1, 2 and 8 MiB (bench_sized), and a larger one pins more pages.
constexpr std::size_t largest_pipe = stream_gather_block;
// The pipe's size when the kernel grants no larger one.
constexpr std::size_t default_pipe = std::size_t{64} * 1024;

// A pipe between the socket and the file, both ends owned.
struct splice_pipe {
  base::unique_fd read_end;
  base::unique_fd write_end;
  std::size_t capacity = default_pipe;
};

// A pipe as large as the kernel grants up to largest_pipe: an ordinary user may pass
// neither the system's pipe-max-size nor the user's share of pipe memory, so the size is
// halved until one is granted. nullopt when no pipe could be made.
std::optional<splice_pipe> make_splice_pipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
  splice_pipe p{base::unique_fd(ends[0]), base::unique_fd(ends[1])};
  for (std::size_t size = largest_pipe; size > default_pipe; size /= 2) {
    const int granted = ::fcntl(p.write_end.get(), F_SETPIPE_SZ, static_cast<int>(size));
    if (granted > 0) {
      p.capacity = static_cast<std::size_t>(granted);
      break;
    }
  }
  return p;
}

// Writes the n bytes in the pipe to fd through memory, for a file the kernel cannot
// splice into; after a failed write the rest is dropped with the pipe.
void copy_out_of_pipe(const splice_pipe& pipe, std::size_t n, int fd, sized_result& r) {
  const page_aligned_block block(at_most(n, stream_block));
  while (n > 0) {
    const ssize_t got = base::read_some(pipe.read_end.get(), block.data(), at_most(n, stream_block));
    if (got <= 0) {
      r.sink_ok = false;
      r.write_error = got == 0 ? EPIPE : errno;
      return;
    }
    n -= static_cast<std::size_t>(got);
    if (!base::write_all(fd, block.data(), static_cast<std::size_t>(got))) {
      r.sink_ok = false;
      r.write_error = errno;
      return;
    }
    r.bytes += static_cast<std::uint64_t>(got);
  }
}

// Moves the n bytes in the pipe into fd. false when the file takes no splice: those bytes
// went through memory, and the rest of the stream is for the caller to move.
bool pipe_to_file(const splice_pipe& pipe, std::size_t n, int fd, sized_result& r) {
  while (n > 0) {
    const ssize_t put = base::splice_some(pipe.read_end.get(), fd, n);
    if (put > 0) {
      n -= static_cast<std::size_t>(put);
      r.bytes += static_cast<std::uint64_t>(put);
      continue;
    }
    const int err = put == 0 ? EPIPE : errno;
    if (err == EINVAL) {
      copy_out_of_pipe(pipe, n, fd, r);
      return false;
    }
    // What is left in the pipe goes with it.
    r.sink_ok = false;
    r.write_error = err;
    return true;
  }
  return true;
}

enum class spliced { done, fall_back };

// Splices the bytes from r.received up to length from the socket into fd. done: r tells
// how the stream ended; fall_back: the rest is for receives (a socket or a file the
// kernel cannot splice, no pipe to be had, or a failed write whose rest is to be drained),
// every byte received so far having been written or dropped.
spliced splice_rest(connection& conn, std::uint64_t length, int fd, sink_refusal refusal,
                    sized_result& r) {
  const std::optional<splice_pipe> pipe = make_splice_pipe();
  if (!pipe) return spliced::fall_back;
  while (r.received < length) {
    const ssize_t got =
        conn.receive_to_pipe(pipe->write_end.get(), at_most(length - r.received, pipe->capacity));
    if (got < 0 && errno == EINVAL) return spliced::fall_back;  // the pipe is empty
    if (got <= 0) {
      r.error = got == 0 ? 0 : errno;
      r.end = got == 0 ? sized_end::closed : sized_end::failed;
      return spliced::done;
    }
    r.received += static_cast<std::uint64_t>(got);
    if (!pipe_to_file(*pipe, static_cast<std::size_t>(got), fd, r)) return spliced::fall_back;
    if (!r.sink_ok) {
      if (refusal == sink_refusal::read_on) return spliced::fall_back;
      r.end = sized_end::refused;
      return spliced::done;
    }
  }
  r.end = sized_end::complete;
  return spliced::done;
}

}  // namespace

sized_result receive_exact(connection& conn, std::uint64_t length, const stream_sink& sink,
                           stream_pace pace, sink_refusal refusal) {
  sized_result r;
  receive_rest(conn, length, sink, pace, refusal, r);
  return r;
}

// Splice serves files and /dev/null alike: into a file it kept level with large receives
// and writes, into /dev/null it was 1.8 times as fast at two thirds of their CPU
// (bench_sized, 1 GiB over loopback).
sized_result receive_exact_to_file(connection& conn, std::uint64_t length, int fd,
                                   sink_refusal refusal) {
  int write_error = 0;
  const stream_sink write_out = [fd, &write_error](const char* data, std::size_t n) {
    if (base::write_all(fd, data, n)) return true;
    write_error = errno;
    return false;
  };
  sized_result r;
  bool rest_spliced = false;
  if (!conn.tls()) {
    // The bytes read ahead are in memory already; the rest comes by splice.
    receive_rest(conn, std::min<std::uint64_t>(length, conn.read_ahead()), write_out,
                 stream_pace::gather, refusal, r);
    rest_spliced = r.complete() && r.sink_ok && r.received < length &&
                   splice_rest(conn, length, fd, refusal, r) == spliced::done;
  }
  if (!rest_spliced && r.end != sized_end::refused)
    receive_rest(conn, length, write_out, stream_pace::gather, refusal, r);
  if (write_error != 0) r.write_error = write_error;
  return r;
}

sized_result receive_exact_to_file(connection& conn, std::uint64_t length, int fd,
                                   sink_refusal refusal, std::uint64_t piece,
                                   const send_progress& progress) {
  sized_result r{sized_end::complete};
  while (r.received < length) {
    const sized_result p =
        receive_exact_to_file(conn, std::min(std::max<std::uint64_t>(piece, 1), length - r.received),
                              fd, refusal);
    r.received += p.received;
    r.bytes += p.bytes;
    if (progress) progress(r.received);
    if (!p.complete() || !p.sink_ok) {
      r.end = p.end;
      r.sink_ok = p.sink_ok;
      r.error = p.error;
      r.write_error = p.write_error;
      if (!p.complete()) return r;
      break;
    }
  }
  if (r.received == length) return r;
  // A write failed and the rest is to be read: dropped, so that the peer stays in step.
  const sized_result rest =
      receive_exact(conn, length - r.received, [](const char*, std::size_t) { return true; });
  r.received += rest.received;
  r.end = rest.end;
  r.error = rest.error;
  if (progress) progress(r.received);
  return r;
}

std::optional<std::string> receive_exact_bytes(connection& conn, std::size_t n) {
  std::string bytes;
  bytes.reserve(n);
  const sized_result r = receive_exact(
      conn, n,
      [&bytes](const char* data, std::size_t k) {
        bytes.append(data, k);
        return true;
      },
      stream_pace::each_receive);
  if (!r.complete()) return std::nullopt;
  return bytes;
}

}  // namespace fsrv::protocol
