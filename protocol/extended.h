#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/tokens.h"

// The extended protocol, spoken only when both ends are ours and agree at login.
//
// The client offers it in the filler of its 'u' request (token_ext right after the
// name's NUL); a server that does not speak it never reads the filler and answers
// "<SUC>" as always. Ours answers an offered, accepted 'u' with token_ext instead of
// "<SUC>", and from then on the session is extended. The requests keep their form (so
// their framing and their trace lines stay the same); 'r' and 'w' are each followed at
// once by a fixed parameter block. What changes is what follows a request: every
// refusal carries a reason, every stream its length up front (no end marker, so any
// byte content crosses), a download ends with a status, and an upload is answered once
// it has been stored. All integers travel big-endian.
//
//   request            server's answer
//   u (offer)          token_ext | refusal
//   p                  "<SUC>" | refusal
//   l                  "<SUC>" length:u64 listing | refusal
//   r + read_params    "<SUC>" file_header content trailer | refusal
//   w + write_params   "<SUC>" start:u64, then the client sends the content (and the
//                      digest when asked for), then "<SUC>" (stored) | refusal
//                      or, at once, refusal
//   q                  none
//
//   refusal   "<ERR>" code:u8 length:u8 text (no NUL)
//   trailer   "<SUC>" [digest:32 when asked for] | refusal (the content was cut or
//             padded and must not be kept)
namespace fsrv::protocol {

// The offer and the acceptance: six bytes that a server following the plain protocol
// never sends.
inline constexpr std::string_view token_ext{"<XT1>\0", token_size};

// 'u' with the offer in its filler (another dialect's token in place of token_ext when
// given); the same 50 bytes as build_user_request, and no offer when the name leaves no
// room for it (the request is still built).
std::size_t build_offering_user_request(std::span<char> buf, std::string_view name,
                                        std::string_view offer = token_ext);
// Whether a 'u' request as received carries the offer.
bool offers_extension(std::string_view request);

// Whether a file name may go in an extended 'r' or 'w' request. One that holds "<EOC>"
// may not: the request ends where the server's framing finds "<EOC>" and a NUL, inside
// such a name, and the parameter block after it would be read from the wrong bytes.
bool crosses_in_extended_request(std::string_view name);

// Why a request was refused. Values travel on the wire; never renumber.
enum class reason_code : std::uint8_t {
  not_logged_in = 1,
  login_failed = 2,     // wrong user name or password
  not_found = 3,
  not_regular = 4,
  outside = 5,          // outside the served directory
  protected_file = 6,
  permission = 7,       // permission denied
  not_special = 8,      // only special users may upload
  name_too_long = 9,
  no_space = 10,
  changed = 11,         // the file changed while it was sent
  busy = 12,
  internal = 13,
  bad_request = 14,     // malformed, or out of order
  too_large = 15,       // larger than the server takes
  offset_past_end = 16,
  not_same_file = 17,   // a resume whose file is not the one the part came from
  digest_mismatch = 18,
  invalid_name = 19,    // a name a new file may not have
};

// The phrase that names a reason ("no such file"); "unknown reason" for a value outside
// the table.
std::string_view reason_phrase(reason_code code);
// Whether a byte names a reason of the table.
bool known_reason(std::uint8_t value);

struct refusal {
  reason_code code = reason_code::internal;
  std::string text;  // short, for people: "no such file: report.pdf"
};

// The longest text a refusal carries; a longer one is cut.
inline constexpr std::size_t max_refusal_text = 255;

// "<ERR>", code, length and text: the whole refusal, ready to send.
std::string build_refusal(const refusal& r);

// How parsing a message went: ok (value set, used bytes taken), incomplete (more bytes
// are needed; none taken), malformed (the peer is out of step or broken).
enum class parse_status { ok, incomplete, malformed };

template <typename T>
struct parsed {
  parse_status status = parse_status::incomplete;
  T value{};
  std::size_t used = 0;
};

// The body of a refusal, the bytes after "<ERR>": unknown codes are malformed.
parsed<refusal> parse_refusal_body(std::string_view bytes);

// Big-endian integers.
void put_u64(std::span<char, 8> out, std::uint64_t v);
std::uint64_t get_u64(std::span<const char, 8> in);

// Each parameter block begins with a byte that names it and the block's whole length,
// so that a block read from the wrong place (a byte early, a byte late, from the other
// request's block) is refused, never taken for parameters; its flags byte comes last.
inline constexpr char read_params_tag = 'R';
inline constexpr char write_params_tag = 'W';

// The parameters that follow an 'r' request. An offset resumes a download; expected
// size and modification time, when given, name the file a part came from, and the
// server refuses (not_same_file) when the file is not that one any more.
struct read_params {
  std::uint64_t offset = 0;
  bool verify = false;  // a SHA-256 digest of the whole file follows the content
  std::optional<std::uint64_t> expect_size;
  std::int64_t expect_mtime_ns = 0;  // with expect_size
};
inline constexpr std::size_t read_params_size = 27;  // tag, length, offset, size, mtime, flags
std::array<char, read_params_size> build_read_params(const read_params& p);
// Unknown flag bits, another tag or length are malformed.
parsed<read_params> parse_read_params(std::string_view bytes);

// The parameters that follow a 'w' request: the size of the whole file.
struct write_params {
  std::uint64_t size = 0;
  bool verify = false;  // the client sends a SHA-256 digest after the content
  bool resume = false;  // continue a kept, interrupted upload of this name
};
inline constexpr std::size_t write_params_size = 11;  // tag, length, size, flags
std::array<char, write_params_size> build_write_params(const write_params& p);
// Unknown flag bits, another tag or length are malformed.
parsed<write_params> parse_write_params(std::string_view bytes);

// What follows "<SUC>" for 'r', before the content: the size and modification time of
// the file and where the content starts. Content length: size - offset. An offset past
// the size is malformed.
struct file_header {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t offset = 0;
};
inline constexpr std::size_t file_header_size = 24;
std::array<char, file_header_size> build_file_header(const file_header& h);
parsed<file_header> parse_file_header(std::string_view bytes);

inline constexpr std::size_t digest_size = 32;  // SHA-256
using digest = std::array<unsigned char, digest_size>;

// One entry of an extended listing: its type as the first letter of `ls -l` shows it
// ('-', 'd', 'l', 'p', 's', 'c', 'b', '?'), size, modification time and name.
struct listing_entry {
  char type = '?';
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::string name;
};

// A listing's length as a client takes it: a larger one is malformed.
inline constexpr std::uint64_t max_listing_size = std::uint64_t{64} * 1024 * 1024;
// Longest entry name an extended listing carries.
inline constexpr std::size_t max_entry_name = 4096;

// Appends one entry: type:u8 size:u64 mtime:i64 name_length:u16 name. false (nothing
// appended) when the name is empty or longer than max_entry_name.
bool append_listing_entry(std::string& out, const listing_entry& e);
// The entry at the start of bytes: incomplete while its bytes have not all come, so that
// a listing can be taken entry by entry as it arrives.
parsed<listing_entry> parse_listing_entry(std::string_view bytes);
// A whole listing, exactly the length announced: every entry, or malformed.
parsed<std::vector<listing_entry>> parse_listing(std::string_view bytes);

}  // namespace fsrv::protocol
