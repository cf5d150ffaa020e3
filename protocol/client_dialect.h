#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/connection.h"
#include "protocol/reasons.h"
#include "protocol/stream.h"
#include "protocol/transfers.h"

// The client's side of a dialect (protocol/dialects.h): how its requests are framed, how
// the server's answers and listings are read, and what the dialect can do. The client's
// commands have one path each and ask the dialect for what differs.
namespace fsrv::protocol {

// What became of a request, or of a transfer the server answers at its end: accepted,
// refused (with the reason when the dialect gives one), the connection lost, or an answer
// the dialect does not have (malformed says what, in words; the server's own bytes in it
// as they came, for the client to show as a terminal may).
enum class answer_kind { accepted, refused, lost, malformed };

struct client_answer {
  // Not explicit: a dialect returns what the answer was as it is.
  // cppcheck-suppress noExplicitConstructor
  client_answer(answer_kind k = answer_kind::lost) : kind(k) {}

  answer_kind kind;
  std::optional<refusal> refused;
  std::string malformed;
};

// Where a listing goes as it arrives: the bytes of a list of names that ends with the
// end marker (names), or batches of entries (entries: a frame's, with their details when
// they were asked for and the dialect gives them, else names alone of type '?'), as the
// dialect sends it.
struct listing_sink {
  std::function<void(const char* data, std::size_t n)> names;
  std::function<void(std::span<const listing_entry> entries)> entries;
};

// The local side of a download, as the dialect hands it the content: where the bytes go
// and what the client makes of them. The dialect calls begin first; then take for content
// it has in memory (or that the sink wants in memory), or fd, piece and written for
// content it receives straight into the file; then whole once every byte has come.
class download_sink {
 public:
  virtual ~download_sink() = default;
  // The content is about to come, with its header where the dialect says the file's size
  // and where the content starts before it (nullopt: a stream whose end says where it
  // ends). false: the client gives the download up here, and the rest is not read.
  virtual bool begin(const std::optional<file_header>& header) = 0;
  // Content in memory, in order. false gives the download up at once (the rest is not
  // read); a sink that drops what it gets still takes it.
  virtual bool take(const char* data, std::size_t n) = 0;
  // Asked once begin has agreed: the content is wanted through take rather than
  // received into fd(). Where the target is no regular file (a device, a pipe) nothing
  // is saved by receiving into it straight, and the bytes seen on the way are the only
  // ones there are to digest.
  virtual bool in_memory() const { return false; }
  // The file the content is written into; -1 once the content is dropped (it is still
  // read, so that the next request is in step).
  virtual int fd() const = 0;
  // How many bytes the next receive into fd() may take at most.
  virtual std::uint64_t piece() = 0;
  // So many content bytes have come so far.
  virtual void written(std::uint64_t received) = 0;
  // A write into fd() failed with error: false gives the download up at once, true drops
  // the rest of the content.
  virtual bool write_failed(int error) = 0;
  // Every content byte has come (or was dropped); note is what the dialect says of the
  // content's end, for the trace ("" where it says nothing).
  virtual void whole(std::string_view note) = 0;
};

// What became of a download once its request was accepted: the answer at its end
// (accepted where the dialect has none: the content came whole), lost, malformed, or
// given up by the sink; with the sender's digest where one was asked for.
struct download_outcome {
  client_answer answer;
  bool given_up = false;
  std::optional<std::string> digest;
};

// The local side of an upload: the file the content is read from, and what the client
// makes of the send. The dialect calls start_at first, then one of the sends (which
// report to sent), then digest where the upload is verified.
class upload_source {
 public:
  virtual ~upload_source() = default;
  // The content goes from byte start of the file (0 unless the server continues what it
  // kept). false: the client gives the upload up here.
  virtual bool start_at(std::uint64_t start) = 0;
  // Sends the file from its start, with no end marker where check_content found none and
  // checked for one in the rest as it goes (send_checked_file_content).
  virtual send_result send_marked(connection& conn, const send_progress& progress) = 0;
  // Sends length bytes of the file from its offset, stopping where it falls short
  // (send_file_or_stop).
  virtual send_result send_sized(connection& conn, std::uint64_t length,
                                 const send_progress& progress) = 0;
  // So many content bytes have gone so far.
  virtual void sent(std::uint64_t bytes) = 0;
  // The digest of the whole file; nullopt: the client gives the upload up.
  virtual std::optional<std::string> digest() = 0;
};

// What became of an upload once its request was accepted: sent, where the content did
// not go whole (then nothing else counts); given up by the source; or the server's answer
// at its end (accepted where the dialect has none: the content and its end went).
struct upload_outcome {
  client_answer answer;
  send_result sent;
  bool given_up = false;
};

class client_dialect {
 public:
  virtual ~client_dialect() = default;

  // As the trace names it: "plain", "extended".
  virtual std::string_view name() const = 0;
  // A SHA-256 digest of the whole file checks a transfer.
  virtual bool verifies() const = 0;
  // A download continues a part from an offset; an upload continues what the server kept.
  virtual bool resumes() const = 0;
  // The server answers an upload once it has stored it (else the next reply is the first
  // sign that it has).
  virtual bool answers_uploads() const = 0;

  // A listing gives each entry's type, size and time when asked (else its names alone).
  virtual bool lists_details() const = 0;

  // Whether name can go in an 'r' or 'w' request of the dialect as it is.
  virtual bool carries(std::string_view name) const = 0;
  // The 'r' request for name, with the parameters of the download where the dialect has
  // them; the 50-byte message buffer message holds the request's first part after it.
  virtual std::string read_request(std::span<char> message, std::string_view name,
                                   const read_params& params) const = 0;
  // The same for the 'w' request of an upload.
  virtual std::string write_request(std::span<char> message, std::string_view name,
                                    const write_params& params) const = 0;

  // The 'l' request, with what the listing is to give where the dialect asks for it.
  virtual std::string list_request(std::span<char> message, const list_params& params) const = 0;
  // The answer whose six-byte reply r has come (what follows it is read here).
  virtual client_answer answer(connection& conn, const reply& r) const = 0;
  // The listing that follows an accepted 'l' of params, handed to sink as it arrives.
  virtual client_answer receive_listing(connection& conn, const list_params& params,
                                        const listing_sink& sink) const = 0;

  // Whether the file fd holds, from its start, can go as an upload's content: read before
  // the request, so that most files the dialect cannot carry are refused before a byte
  // goes (marker set); nullopt on a read error, with errno set.
  virtual std::optional<start_check> check_content(int fd) const = 0;
  // The content of a download whose request asked was accepted, into sink.
  virtual download_outcome receive_file(connection& conn, const read_params& asked,
                                       download_sink& sink) const = 0;
  // The content of an upload whose request declared was accepted, from source.
  virtual upload_outcome send_upload(connection& conn, const write_params& declared,
                                    upload_source& source) const = 0;
};

// The dialects the client speaks, one object a session.
std::unique_ptr<client_dialect> make_plain_client_dialect();
std::unique_ptr<client_dialect> make_extended_client_dialect();

// The extended dialect's transfers, for a dialect built on it: the answers at their end
// read as dialect reads them.
download_outcome receive_sized_file(const client_dialect& dialect, connection& conn,
                                   const read_params& asked, download_sink& sink);
upload_outcome send_sized_upload(const client_dialect& dialect, connection& conn,
                                const write_params& declared, upload_source& source);

}  // namespace fsrv::protocol
