#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/dialects.h"
#include "protocol/reasons.h"
#include "protocol/tokens.h"
#include "protocol/transfers.h"

// The extended protocol, spoken only when both ends are ours and agree at login.
//
// The client offers it in the filler of its 'u' request (token_ext right after the
// name's NUL); a server that does not speak it never reads the filler and answers
// "<SUC>" as always. Ours answers an offered, accepted 'u' with token_ext instead of
// "<SUC>", and from then on the session is extended. The requests keep their form (so
// their framing and their trace lines stay the same); 'r' and 'w' are each followed at
// once by a fixed parameter block, and so is 'l'. What changes is what follows a request: every
// refusal carries a reason, every stream its length up front (no end marker, so any
// byte content crosses), a download ends with a status, and an upload is answered once
// it has been stored. All integers travel big-endian.
//
//   request            server's answer
//   u (offer)          token_ext | refusal
//   p                  "<SUC>" | refusal
//   l + list_params    "<SUC>" frame... end_frame trailer | refusal
//   r + read_params    "<SUC>" file_header content trailer | refusal
//   w + write_params   "<SUC>" start:u64, then the client sends the content (and the
//                      digest when asked for), then "<SUC>" (stored) | refusal
//                      or, at once, refusal
//   q                  none
//
//   refusal   "<ERR>" code:u8 length:u8 text (no NUL)
//   trailer   "<SUC>" [digest:32 when asked for] | refusal (the content was cut or
//             padded and must not be kept; of a listing: the directory could not be
//             read to its end)
//   frame     length:u32 (1 to max_listing_frame) and that many bytes of entries, each
//             whole; end_frame: length 0
namespace fsrv::protocol {

// The offer and the acceptance: six bytes that a server following the plain protocol
// never sends.
inline constexpr std::string_view token_ext{"<XT1>\0", token_size};

// 'u' with this dialect's offer in its filler (protocol/dialects.h).
inline std::size_t build_offering_user_request(std::span<char> buf, std::string_view name) {
  return build_offering_user_request(buf, name, token_ext);
}
// Whether a 'u' request as received carries the offer.
bool offers_extension(std::string_view request);

// Whether a file name may go in an extended 'r' or 'w' request. One that holds "<EOC>"
// may not: the request ends where the server's framing finds "<EOC>" and a NUL, inside
// such a name, and the parameter block after it would be read from the wrong bytes.
bool crosses_in_extended_request(std::string_view name);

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
inline constexpr char list_params_tag = 'L';

// The block that follows an 'r' request: the download's read_params (protocol/transfers.h).
inline constexpr std::size_t read_params_size = 27;  // tag, length, offset, size, mtime, flags
std::array<char, read_params_size> build_read_params(const read_params& p);
// Unknown flag bits, another tag or length are malformed.
parsed<read_params> parse_read_params(std::string_view bytes);

// The block that follows a 'w' request: the upload's write_params.
inline constexpr std::size_t write_params_size = 11;  // tag, length, size, flags
std::array<char, write_params_size> build_write_params(const write_params& p);
// Unknown flag bits, another tag or length are malformed.
parsed<write_params> parse_write_params(std::string_view bytes);

// The block that follows an 'l' request: what the listing is to give of each entry.
inline constexpr std::size_t list_params_size = 3;  // tag, length, flags
std::array<char, list_params_size> build_list_params(const list_params& p);
// Unknown flag bits, another tag or length are malformed.
parsed<list_params> parse_list_params(std::string_view bytes);

// What follows "<SUC>" for 'r', before the content: the file_header (transfers.h), the
// size and modification time of the file and where the content starts. An offset past
// the size is malformed.
inline constexpr std::size_t file_header_size = 24;
std::array<char, file_header_size> build_file_header(const file_header& h);
parsed<file_header> parse_file_header(std::string_view bytes);

// A listing comes in frames of at most this many bytes of whole entries, so that neither
// end ever holds more of it than a frame, whatever the directory's size.
inline constexpr std::size_t max_listing_frame = std::size_t{64} * 1024;
inline constexpr std::size_t listing_frame_header = 4;

// A frame's length as it goes before its entries (0: the end frame).
std::array<char, listing_frame_header> build_frame_header(std::uint32_t length);
std::uint32_t get_frame_length(std::span<const char, listing_frame_header> in);

// Appends one entry of a listing with details: type:u8 size:u64 mtime:i64
// name_length:u16 name; of one of names only (details false): name_length:u16 name.
// false (nothing appended) when the name is empty or longer than max_entry_name.
bool append_listing_entry(std::string& out, const listing_entry& e, bool details = true);
// The bytes an entry of name_size takes.
std::size_t listing_entry_size(std::size_t name_size, bool details);
// The entry at the start of bytes: incomplete while its bytes have not all come, so that
// a listing can be taken entry by entry as it arrives. Without details, its type is '?'.
parsed<listing_entry> parse_listing_entry(std::string_view bytes, bool details = true);
// The entries of one frame, exactly its bytes: every entry, or malformed.
parsed<std::vector<listing_entry>> parse_listing(std::string_view bytes, bool details = true);

}  // namespace fsrv::protocol
