#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/connection.h"
#include "protocol/reasons.h"
#include "protocol/request_reader.h"
#include "protocol/transfers.h"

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
  bool acknowledges = false;  // an upload is answered once it is stored, or why it is not
};

// What an upload request declares ahead of its content.
struct upload_declaration {
  std::optional<std::uint64_t> size;  // the whole file's, when the dialect sends it ahead
  bool verify = false;                // the client's digest of the whole file follows
  bool resume = false;                // continue a kept part of this name
};

// How receiving an upload's content ended. whole: the content came whole and was written
// whole (and its digest, when asked for, is the client's): the server stores it and then
// acknowledges it. Otherwise nothing is to be stored: the connection was lost mid-content
// (cut, held: the bytes the file holds); a write failed, with the rest of the stream left
// unread (write_failed_cut: the session ends) or read (write_failed_told); the connection
// was lost while the rest was read (lost); or the digest could not be had or differs.
enum class upload_status {
  whole,
  cut,
  write_failed_cut,
  write_failed_told,
  lost,
  digest_unreadable_told,
  digest_mismatch_told,
};

struct upload_result {
  upload_status status = upload_status::whole;
  std::uint64_t held = 0;          // cut
  int error = 0;                   // cut: errno of a receive that failed (0: closed); write_*
  std::string detail;              // digest_unreadable_told
  const char* end_trace = nullptr; // whole: how the stream ended, for the trace, if told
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

// What a listing gives of the served directory's entries: every name as the directory
// yields it, the names of the files the server may serve, or those with each one's type,
// size and time.
enum class listing_form { all_names, served_names, details };

// The entries of the served directory as a dialect lists them, and the server's trace of
// what it sends.
class listing_source {
 public:
  virtual ~listing_source() = default;
  // Why the directory cannot be read, as the trace says it; empty when it can.
  virtual std::string_view failure() const = 0;
  // Hands take each entry as form asks (its type '?' but with details), and its name as
  // the trace shows it, while take returns true. The errno of a read of the directory
  // that failed, 0 when every entry came.
  using take_entry = std::function<bool(const listing_entry& entry, std::string_view traced)>;
  virtual int for_each(listing_form form, const take_entry& take) = 0;
  virtual void trace(std::string_view text) = 0;
};

// How sending a listing ended: sent (the client has its answer), unreadable (refused with
// nothing sent), or cut_short: a read of the directory failed (error, its errno) and
// the refusal the client is told is still to follow what went (the listing's trailer,
// in a dialect that has one; the plain one ends its names with the end marker anyway).
enum class listing_status { sent, unreadable, cut_short };

struct listing_result {
  listing_status status = listing_status::sent;
  int error = 0;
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
  // the dialect has none, and then the defaults: the whole file, unverified, no size
  // declared); nullopt when the block is malformed.
  virtual std::optional<read_params> read_parameters(std::string_view block) const = 0;
  virtual std::optional<upload_declaration> write_parameters(std::string_view block) const = 0;
  virtual std::optional<list_params> list_parameters(std::string_view block) const = 0;
  // What answers the accepted 'u' that chose the dialect.
  virtual std::string_view login_answer() const = 0;
  // A refusal as the client hears it, whole: also for a client turned away before its
  // session starts, which is told without a connection of its own.
  virtual std::string refusal_bytes(const refusal& told) const = 0;
  void send_refusal(connection& conn, const refusal& told) const { conn.send_all(refusal_bytes(told)); }
  // Sends "<SUC>" and the listing of the served directory as params ask (the parameters
  // of the 'l' request), as it is read.
  virtual listing_result send_listing(connection& conn, listing_source& dir,
                                      const list_params& params) const = 0;
  // Sends "<SUC>" and the file as params ask (the parameters of the 'r' request).
  virtual file_send_result send_file(connection& conn, file_source& file,
                                     const read_params& params) const = 0;
  // Sends "<SUC>" and receives an upload as declared into fd, whose first start bytes
  // (a kept part it continues) it holds already.
  virtual upload_result receive_upload(connection& conn, int fd, std::uint64_t start,
                                       const upload_declaration& declared) const = 0;
  // Tells the client its upload is stored, when the dialect does.
  virtual void acknowledge_upload(connection& conn) const = 0;
};

std::unique_ptr<server_dialect> make_plain_server_dialect();
std::unique_ptr<server_dialect> make_extended_server_dialect();

}  // namespace fsrv::protocol
