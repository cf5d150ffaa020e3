#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/connection.h"
#include "protocol/extended.h"
#include "protocol/request_reader.h"

// The server's side of a dialect (protocol/dialects.h): how the session frames its
// requests, reads the parameters that come with them, and tells the client what became
// of them. The server's handlers have one path each and ask the dialect for what differs.
namespace fsrv::protocol {

// What a dialect can do beyond the plain exchange.
struct dialect_abilities {
  bool reasons = false;     // a refusal says why
  bool verify = false;      // a SHA-256 digest of the whole file checks a transfer
  bool resume = false;      // a download starts at an offset, an upload continues a part
  bool keep_parts = false;  // a cut upload is kept for its user to resume
};

// A file the server sends, as it opened it: blocking reads, at its start.
class file_source {
 public:
  virtual ~file_source() = default;
  virtual int fd() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual std::int64_t mtime_ns() const = 0;
  // Every write from now on counts: called once, before the first byte of it goes.
  virtual void watch() = 0;
  // Whether the file was written since watch().
  virtual bool changed() const = 0;
};

// How sending a file ended. Before "<SUC>" nothing went and the request is refused; after
// it, either the client is told to drop what it got (told) or the connection ends before
// the stream does (cut), since the client could not tell content from a reply.
enum class file_send_status {
  sent,
  start_unreadable,  // refused: reading its start failed (error)
  marker_at_start,   // refused: its start holds the end marker
  not_same_file,     // refused: not the file the client's part came from
  offset_past_end,   // refused
  seek_failed,       // refused (error)
  marker_inside_cut, // the end marker further in
  read_failed_cut,   // (error)
  send_failed_cut,   // (error)
  changed_cut,       // written while it was sent
  read_failed_told,  // (error)
  changed_told,      // written, or shorter than announced, while it was sent
  digest_failed_told,  // its digest could not be had (detail)
};

struct file_send_result {
  file_send_status status = file_send_status::sent;
  int error = 0;
  std::string detail;
};

// The longest parameter block a dialect may have follow a request.
inline constexpr std::size_t max_parameters_size = 256;

class server_dialect {
 public:
  server_dialect() = default;
  server_dialect(const server_dialect&) = delete;
  server_dialect& operator=(const server_dialect&) = delete;
  virtual ~server_dialect() = default;

  virtual dialect_abilities abilities() const = 0;
  virtual framing request_framing() const = 0;
  // The size of the parameter block that follows a request of letter in the same send: 0
  // for none, at most max_parameters_size.
  virtual std::size_t parameters_size(char letter) const = 0;
  // The parameters of an 'r' or 'w' request from the block that came with it (empty when
  // the dialect has none, and then the defaults: the whole file, unverified); nullopt
  // when the block is malformed.
  virtual std::optional<read_params> read_parameters(std::string_view block) const = 0;
  virtual std::optional<write_params> write_parameters(std::string_view block) const = 0;
  // What answers the accepted 'u' that chose the dialect.
  virtual std::string_view login_answer() const = 0;
  // Sends a refusal as the client hears one.
  virtual void send_refusal(connection& conn, const refusal& told) const = 0;
  // Sends "<SUC>" and the file as params ask (the parameters of the 'r' request).
  virtual file_send_result send_file(connection& conn, file_source& file,
                                     const read_params& params) const = 0;
};

std::unique_ptr<server_dialect> make_plain_server_dialect();
std::unique_ptr<server_dialect> make_extended_server_dialect();

}  // namespace fsrv::protocol
