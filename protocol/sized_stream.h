#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "protocol/connection.h"
#include "protocol/stream.h"

// Streams whose length both sides know before the first byte: the bytes cross as they
// are, whatever they hold (the end marker too), and neither side looks into them. The
// sender keeps the peer in step whatever becomes of the file (it always sends the length
// declared), the receiver takes exactly that many bytes and leaves what follows for the
// next reader.
namespace fsrv::protocol {

// Sends exactly length bytes of fd from its offset, with no other read of the file:
// straight from the page cache where the connection sends files directly (sendfile, or
// SSL_sendfile under kernel TLS), elsewhere in reads of stream_block, each sent as it was
// read (under TLS without kernel TLS, encrypted from there). A file that ends early (it
// shrank while it was sent: shrank) or whose read fails (read_failed, with its errno) is
// followed by zero bytes up to length, so that the peer, which counts on length bytes,
// reads the next message where it begins; bytes then counts the file's bytes that went,
// and the zeros that followed them are length - bytes. send_failed: the connection failed
// (errno in error; ETIMEDOUT and conn.stalled() when no byte moved within the socket's time
// limit), bytes the file's bytes sent before. Reports the bytes sent so far, zeros
// included, after every send (every file_send_chunk or stream_block). Fixed memory, and
// the file offset moves on by the file's bytes sent.
send_result send_file_exact(connection& conn, int fd, std::uint64_t length,
                            const send_progress& progress = {});

// As send_file_exact, but a file that falls short (shrank, read_failed) ends the send
// where it fell short, with nothing in place of the rest: for a peer that takes length
// bytes for the whole file (the server stores an upload once its length has come), where
// the caller then closes the connection so that the peer sees the content cut short and
// never stores a part padded to look whole.
send_result send_file_or_stop(connection& conn, int fd, std::uint64_t length,
                              const send_progress& progress = {});

// How a receive of a known length ended: complete, every byte taken from the connection
// (handed over too unless the sink refused some, sink_ok); closed or failed, the connection
// was lost before; refused, the sink refused bytes and the receiver was told to stop there
// (sink_refusal::stop).
enum class sized_end { complete, closed, failed, refused };

struct sized_result {
  sized_end end = sized_end::closed;
  std::uint64_t bytes = 0;     // bytes handed to the sink, or written to the file
  std::uint64_t received = 0;  // bytes taken from the connection
  bool sink_ok = true;         // false once the sink refused bytes, or a write failed
  int error = 0;               // errno of the failed receive (ETIMEDOUT: it stalled)
  int write_error = 0;         // receive_exact_to_file: errno of the write that failed
  bool complete() const { return end == sized_end::complete; }
};

// Receives exactly length bytes and hands them to sink in order, gathered into blocks of
// up to stream_gather_block as receive_stream does (or each receive as it comes:
// stream_pace::each_receive), in pieces of at most stream_block. No receive asks for a byte
// past length, so what follows stays in the connection for the next reader. A sink that
// refuses bytes gets no more; the rest of the length is still received and dropped
// (read_on: the connection stays in step) or not (stop). When the connection is lost,
// every byte received has been handed over.
sized_result receive_exact(connection& conn, std::uint64_t length, const stream_sink& sink,
                           stream_pace pace = stream_pace::gather,
                           sink_refusal refusal = sink_refusal::read_on);

// Exactly n bytes (a header, a refusal, a listing) as one string; nullopt when the
// connection was lost before they had all come.
std::optional<std::string> receive_exact_bytes(connection& conn, std::size_t n);

// As receive_exact, writing the bytes to fd at its offset. On a plain connection the
// bytes go from the socket through a pipe into the file by splice, never through user
// memory (bytes already read ahead are written from there first); over TLS, or where the
// kernel splices neither from this socket nor into this file, they are received and
// written in large blocks. A write that fails (ENOSPC, EFBIG, EIO...) ends the writing,
// with its errno in write_error; the rest is received and dropped (read_on) or not (stop).
sized_result receive_exact_to_file(connection& conn, std::uint64_t length, int fd,
                                   sink_refusal refusal = sink_refusal::read_on);

// As receive_exact_to_file, in pieces of at most piece bytes, telling progress the bytes
// taken from the connection so far after each (a progress line, a digest that reads the
// file behind the writes). Once a write has failed nothing more is written: the rest is
// received and dropped (read_on) or not (stop).
sized_result receive_exact_to_file(connection& conn, std::uint64_t length, int fd,
                                   sink_refusal refusal, std::uint64_t piece,
                                   const send_progress& progress);

}  // namespace fsrv::protocol
