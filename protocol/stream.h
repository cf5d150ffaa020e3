#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "protocol/connection.h"

namespace fsrv::protocol {

// Read size of the stream code: large blocks, fixed, whatever the file size.
inline constexpr std::size_t stream_block = std::size_t{256} * 1024;

// A received stream is gathered from as many receives as it takes into blocks of up to
// this size, which reach the sink in pieces of at most stream_block: fewer, larger
// receives and writes made a 1 GiB download into a file about a third faster.
inline constexpr std::size_t stream_gather_block = std::size_t{2} * 1024 * 1024;

// Sends straight from a file go in pieces of this size, each one call, each followed by
// the progress report.
inline constexpr std::size_t file_send_chunk = std::size_t{4} * 1024 * 1024;

// Memory for a block of size bytes that begins on a page boundary, with room for before
// bytes in front of it (bytes held back from the block before). The kernel copies into
// user memory at a fraction of its speed when the destination sits a little past a page
// boundary while the source is page-aligned (each load then aliases a store just made),
// so every block that receives or file reads land in is one of these.
class page_aligned_block {
 public:
  explicit page_aligned_block(std::size_t size, std::size_t before = 0);
  char* data() const { return data_; }

 private:
  std::unique_ptr<char[]> storage_;
  char* data_;
};

enum class scan_kind { none, whole, partial };

struct scan_result {
  scan_kind kind = scan_kind::none;
  std::size_t pos = 0;     // whole: offset of the first end marker in the piece
  std::size_t tail = 0;    // partial: length of the marker prefix that ends the piece (1 to 5)
  char tail_bytes[5] = {};  // partial: those bytes
};

// Looks for the end marker in one received piece. A whole marker anywhere wins; otherwise
// a piece that ends with a proper prefix of the marker ("<" up to "<EOF>") is partial.
scan_result scan_chunk(const char* data, std::size_t n);

// How a stream ended: split is a marker that straddled two receives, whole one that came
// in a single receive; closed and failed are a lost connection mid-stream.
// refused: the sink refused bytes and the receiver was told to stop there.
enum class stream_end { split, whole, closed, failed, refused };

struct stream_result {
  stream_end end = stream_end::closed;
  std::uint64_t bytes = 0;  // content bytes handed to the sink
  bool sink_ok = true;      // false once the sink refused bytes (the stream was still read)
  int error = 0;            // errno of a failed receive
  bool complete() const { return end == stream_end::split || end == stream_end::whole; }
};

// Takes bytes, at most stream_block at a time; returns false to refuse them (a failed
// write): nothing more is handed over, and the stream is still read to its end, or not
// at all, as the receiver's sink_refusal says.
using stream_sink = std::function<bool(const char* data, std::size_t n)>;

// Hands n bytes to sink in pieces of at most stream_block while it takes them: adds what
// it took to handed, and clears sink_ok at the first refusal (nothing is handed over once
// sink_ok is false).
void hand_to_sink(const stream_sink& sink, const char* data, std::size_t n,
                  std::uint64_t& handed, bool& sink_ok);

// How received bytes reach the sink: gather collects receives into large blocks first
// (fewer, larger file writes); each_receive hands every receive on at once (a listing
// shown as it arrives).
enum class stream_pace { gather, each_receive };

// What the receiver does once the sink has refused bytes: read the rest of the stream,
// to stay in step with the peer for the next request, or stop at once (stream_end::
// refused), when the connection is to end anyway.
enum class sink_refusal { read_on, stop };

// Receives one stream up to its first end marker, handing every content byte to sink in
// order. Bytes that follow the marker are left in the connection for the next reader.
// When the connection is lost, everything but a possible start of the marker at the end
// has been handed over.
stream_result receive_stream(connection& conn, const stream_sink& sink,
                             stream_pace pace = stream_pace::gather,
                             sink_refusal refusal = sink_refusal::read_on);

// The trace line of a completed file transfer: "\nMATCH CASE\n" or "\nFOUND CASE\n".
const char* stream_end_trace(stream_end end);

// read_failed and send_failed: the call failed; marker: the content holds the end
// marker, and sending stopped before its first byte; shrank: the file ended before the
// length its stream was declared with (send_file_exact, which also pads after a
// read_failed, so that the peer stays in step).
enum class send_status { ok, read_failed, send_failed, marker, shrank };

struct send_result {
  send_status status = send_status::ok;
  std::uint64_t bytes = 0;  // content bytes sent
  int error = 0;            // errno of the failing call
};

// Reports the bytes sent so far, a few times per block.
using send_progress = std::function<void(std::uint64_t sent)>;

// How much of a file is checked for the end marker before its transfer is accepted, so
// that most files that hold one are refused while the refusal can still be a reply; the
// rest is checked as it is sent. About a millisecond of reading.
inline constexpr std::uint64_t marker_check_window = std::uint64_t{4} * 1024 * 1024;

struct start_check {
  bool marker = false;     // an end marker begins in the bytes read
  std::uint64_t checked = 0;  // no marker begins before this offset (as far as was read)
};

// Checks the file from its start for the end marker, at least length bytes of it or up
// to its end (length UINT64_MAX: the whole file). Reads with pread, so the file offset is
// left alone. nullopt on a read error, with errno set.
std::optional<start_check> check_file_start(int fd, std::uint64_t length);

// Sends the whole content of fd, whose offset is at its start, without the end marker,
// straight from the file (sendfile) where the connection allows it, but never a byte of
// an end marker: the first checked bytes are taken as free of it
// (check_file_start) and every later byte is checked before it goes. A marker stops the
// send before its first byte (send_status::marker). Where files go straight to the
// socket, a helper thread reads and checks ahead of the send, 16 MiB at most, so that
// the check costs no time of its own; elsewhere each block is checked where it is read
// and sent from there. Fixed memory, whatever the file size.
send_result send_checked_file_content(connection& conn, int fd, std::uint64_t checked,
                                      const send_progress& progress = {});

}  // namespace fsrv::protocol
