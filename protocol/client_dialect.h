#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "protocol/connection.h"
#include "protocol/extended.h"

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

class client_dialect {
 public:
  virtual ~client_dialect() = default;

  // As the trace names it: "plain", "extended".
  virtual std::string_view name() const = 0;
  // A SHA-256 digest of the whole file checks a transfer.
  virtual bool verifies() const = 0;
  // A download continues a part from an offset; an upload continues what the server kept.
  virtual bool resumes() const = 0;
  // A file's content comes and goes with its size said first (a header, a length) and an
  // answer at its end, rather than as a stream the end marker ends.
  virtual bool sized_content() const = 0;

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
};

// The dialects the client speaks, one object a session.
std::unique_ptr<client_dialect> make_plain_client_dialect();
std::unique_ptr<client_dialect> make_extended_client_dialect();

}  // namespace fsrv::protocol
