/*
 * Turns the extended dialect's values into bytes and back: the parameter blocks of requests,
 * refusals, file headers and the entries of a listing. Apart from parse_listing, which takes a
 * whole frame, the parsers may be given bytes that are still arriving: they return a default
 * result while too few are there, malformed for bytes that break the format, or the value with the
 * count of bytes it used. Numbers go high byte first, and no state is kept between calls.
 */
#include "protocol/extended.h"

namespace fsrv::protocol {

namespace {

constexpr std::uint8_t read_flag_verify = 1;
constexpr std::uint8_t read_flag_identity = 2;
constexpr std::uint8_t write_flag_verify = 1;
constexpr std::uint8_t write_flag_resume = 2;
constexpr std::uint8_t list_flag_details = 1;

constexpr std::string_view entry_types = "-dlpscb?";

// Unsigned, so that a length or flag byte of 0x80 or above does not turn negative. Nothing is
// checked here: the caller has made sure that i lies within bytes.
std::uint8_t byte_at(std::string_view bytes, std::size_t i) {
  return static_cast<std::uint8_t>(bytes[i]);
}

std::uint64_t u64_at(std::string_view bytes, std::size_t at) {
  return get_u64(std::span<const char, 8>(bytes.data() + at, 8));
}

void put_u64_at(char* out, std::uint64_t v) { put_u64(std::span<char, 8>(out, 8), v); }

// Where a parameter block's fields begin, after its tag and length.
constexpr std::size_t params_fields = 2;

// The length byte counts the whole block, tag and length included, so size has to stay below 256.
// Fields that a builder leaves alone go out as zeros.
template <std::size_t size>
std::array<char, size> params_block(char tag) {
  static_assert(size < 0x100);
  std::array<char, size> out{};
  out[0] = tag;
  out[1] = static_cast<char>(size);
  return out;
}

// Reads two bytes unchecked, so it is called only once the block's full size has arrived.
bool names_params_block(std::string_view bytes, char tag, std::size_t size) {
  return bytes[0] == tag && byte_at(bytes, 1) == size;
}

}  // namespace

// starts_with needs the whole token, so a filler too short to hold it gives false without a check
// of its own.
bool offers_extension(std::string_view request) {
  if (request.size() < 2 || request[0] != 'u') return false;
  const std::size_t nul = request.find('\0', 1);
  if (nul == std::string_view::npos) return false;
  return request.substr(nul + 1).starts_with(token_ext);
}

// The marker's text rules a name out wherever it stands in it, not only at the end.
bool crosses_in_extended_request(std::string_view name) {
  return name.find(eoc_text) == std::string_view::npos;
}

std::string build_refusal(const refusal& r) {
  // Cut first, so that the length written below is that of the text really appended.
  const std::string_view text = std::string_view(r.text).substr(0, max_refusal_text);
  std::string out(token_err);
  out.push_back(static_cast<char>(r.code));
  out.push_back(static_cast<char>(text.size()));
  out.append(text);
  return out;
}

// Begins after the status token. A known code, the length 4 and "busy" give used = 6; with only
// "bu" arrived, the result is still the default one.
parsed<refusal> parse_refusal_body(std::string_view bytes) {
  if (bytes.empty()) return {};
  // Judged before the length has come, so an unknown code fails at once instead of waiting for
  // more bytes.
  if (!known_reason(byte_at(bytes, 0))) return {parse_status::malformed};
  if (bytes.size() < 2) return {};
  const std::size_t length = byte_at(bytes, 1);
  if (bytes.size() < 2 + length) return {};
  return {parse_status::ok,
          {static_cast<reason_code>(byte_at(bytes, 0)), std::string(bytes.substr(2, length))},
          2 + length};
}

void put_u64(std::span<char, 8> out, std::uint64_t v) {
  // Fills from the last byte back, taking the low eight bits each time: 258 becomes six zeros,
  // then 1 and 2.
  for (int i = 7; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    v >>= 8;
  }
}

std::uint64_t get_u64(std::span<const char, 8> in) {
  std::uint64_t v = 0;
  // Without the unsigned cast, a byte such as 0x80 could be sign-extended and set all the higher
  // bits of v.
  for (const char c : in) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

std::array<char, read_params_size> build_read_params(const read_params& p) {
  std::array<char, read_params_size> out = params_block<read_params_size>(read_params_tag);
  char* const fields = out.data() + params_fields;
  put_u64_at(fields, p.offset);
  put_u64_at(fields + 8, p.expect_size.value_or(0));
  put_u64_at(fields + 16, static_cast<std::uint64_t>(p.expect_size ? p.expect_mtime_ns : 0));
  // The identity flag tells an expected size of 0 from no expectation, since both leave zeros in
  // the size field. Verify together with identity gives 1 | 2 = 3.
  fields[24] = static_cast<char>((p.verify ? read_flag_verify : 0) |
                                 (p.expect_size ? read_flag_identity : 0));
  return out;
}

parsed<read_params> parse_read_params(std::string_view bytes) {
  if (bytes.size() < read_params_size) return {};
  if (!names_params_block(bytes, read_params_tag, read_params_size))
    return {parse_status::malformed};
  const std::string_view fields = bytes.substr(params_fields);
  const std::uint8_t flags = byte_at(fields, 24);
  // An unknown bit, such as 4, is refused rather than ignored, so a request for something this
  // parser does not know is not taken for a plainer one.
  if ((flags & ~(read_flag_verify | read_flag_identity)) != 0) return {parse_status::malformed};
  read_params p;
  p.offset = u64_at(fields, 0);
  p.verify = (flags & read_flag_verify) != 0;
  // Without the flag the size and time fields are not looked at, whatever they hold.
  if ((flags & read_flag_identity) != 0) {
    p.expect_size = u64_at(fields, 8);
    p.expect_mtime_ns = static_cast<std::int64_t>(u64_at(fields, 16));
  }
  return {parse_status::ok, p, read_params_size};
}

std::array<char, write_params_size> build_write_params(const write_params& p) {
  std::array<char, write_params_size> out = params_block<write_params_size>(write_params_tag);
  char* const fields = out.data() + params_fields;
  put_u64_at(fields, p.size);
  fields[8] = static_cast<char>((p.verify ? write_flag_verify : 0) |
                                (p.resume ? write_flag_resume : 0));
  return out;
}

parsed<write_params> parse_write_params(std::string_view bytes) {
  // The order matters, as in parse_read_params: the size first, since the reads of the tag, the
  // length and the flags after it are unchecked.
  if (bytes.size() < write_params_size) return {};
  if (!names_params_block(bytes, write_params_tag, write_params_size))
    return {parse_status::malformed};
  const std::string_view fields = bytes.substr(params_fields);
  const std::uint8_t flags = byte_at(fields, 8);
  if ((flags & ~(write_flag_verify | write_flag_resume)) != 0) return {parse_status::malformed};
  return {parse_status::ok,
          {u64_at(fields, 0), (flags & write_flag_verify) != 0, (flags & write_flag_resume) != 0},
          write_params_size};
}

std::array<char, list_params_size> build_list_params(const list_params& p) {
  std::array<char, list_params_size> out = params_block<list_params_size>(list_params_tag);
  out[params_fields] = static_cast<char>(p.details ? list_flag_details : 0);
  return out;
}

parsed<list_params> parse_list_params(std::string_view bytes) {
  if (bytes.size() < list_params_size) return {};
  if (!names_params_block(bytes, list_params_tag, list_params_size))
    return {parse_status::malformed};
  const std::uint8_t flags = byte_at(bytes, params_fields);
  if ((flags & ~list_flag_details) != 0) return {parse_status::malformed};
  return {parse_status::ok, {(flags & list_flag_details) != 0}, list_params_size};
}

std::array<char, file_header_size> build_file_header(const file_header& h) {
  std::array<char, file_header_size> out{};
  put_u64_at(out.data(), h.size);
  put_u64_at(out.data() + 8, static_cast<std::uint64_t>(h.mtime_ns));
  put_u64_at(out.data() + 16, h.offset);
  return out;
}

parsed<file_header> parse_file_header(std::string_view bytes) {
  if (bytes.size() < file_header_size) return {};
  file_header h{u64_at(bytes, 0), static_cast<std::int64_t>(u64_at(bytes, 8)), u64_at(bytes, 16)};
  // An offset equal to the size is accepted and leaves no content to come; a larger one would make
  // size - offset wrap around.
  if (h.offset > h.size) return {parse_status::malformed};
  return {parse_status::ok, h, file_header_size};
}

namespace {
// The fields before the name's length in an entry with details.
constexpr std::size_t detail_fields_size = 1 + 8 + 8;
constexpr std::size_t name_length_size = 2;
}  // namespace

std::array<char, listing_frame_header> build_frame_header(std::uint32_t length) {
  // A length of 300 goes as 0, 0, 1, 44.
  return {static_cast<char>(length >> 24), static_cast<char>((length >> 16) & 0xff),
          static_cast<char>((length >> 8) & 0xff), static_cast<char>(length & 0xff)};
}

std::uint32_t get_frame_length(std::span<const char, listing_frame_header> in) {
  std::uint32_t v = 0;
  for (const char c : in) v = (v << 8) | static_cast<unsigned char>(c);
  return v;
}

// Has to agree with what append_listing_entry writes: "a.txt" takes 17 + 2 + 5 = 24 bytes with
// details and 2 + 5 = 7 without.
std::size_t listing_entry_size(std::size_t name_size, bool details) {
  return (details ? detail_fields_size : 0) + name_length_size + name_size;
}

// The checks come before the first append, so out is unchanged when the result is false. The type
// is checked only with details, as it is not written otherwise.
bool append_listing_entry(std::string& out, const listing_entry& e, bool details) {
  if (e.name.empty() || e.name.size() > max_entry_name ||
      (details && entry_types.find(e.type) == std::string_view::npos))
    return false;
  char fixed[detail_fields_size + name_length_size];
  // Where the name's length goes: at the start of fixed for names alone, past the 17 detail bytes
  // otherwise. Its distance from fixed then tells how much of the buffer to append, 2 or 19 bytes.
  char* length = fixed;
  if (details) {
    fixed[0] = e.type;
    put_u64_at(fixed + 1, e.size);
    put_u64_at(fixed + 9, static_cast<std::uint64_t>(e.mtime));
    length += detail_fields_size;
  }
  length[0] = static_cast<char>(e.name.size() >> 8);
  length[1] = static_cast<char>(e.name.size() & 0xff);
  out.append(fixed, static_cast<std::size_t>(length + name_length_size - fixed));
  out.append(e.name);
  return true;
}

parsed<listing_entry> parse_listing_entry(std::string_view bytes, bool details) {
  if (bytes.empty()) return {};
  listing_entry e;
  std::size_t at = 0;
  if (details) {
    e.type = bytes[0];
    // One byte is enough to judge the type, so a bad one is malformed even while the other fields
    // have yet to arrive.
    if (entry_types.find(e.type) == std::string_view::npos) return {parse_status::malformed};
    if (bytes.size() < detail_fields_size) return {};
    e.size = u64_at(bytes, 1);
    e.mtime = static_cast<std::int64_t>(u64_at(bytes, 9));
    at = detail_fields_size;
  }
  if (bytes.size() < at + name_length_size) return {};
  const std::size_t length = (std::size_t{byte_at(bytes, at)} << 8) | byte_at(bytes, at + 1);
  // The same bounds as in append_listing_entry, checked before the name is waited for.
  if (length == 0 || length > max_entry_name) return {parse_status::malformed};
  at += name_length_size;
  // The check before the length was read keeps at within bytes, so this subtraction cannot wrap.
  if (bytes.size() - at < length) return {};
  e.name.assign(bytes.substr(at, length));
  return {parse_status::ok, std::move(e), at + length};
}

parsed<std::vector<listing_entry>> parse_listing(std::string_view bytes, bool details) {
  if (bytes.size() > max_listing_frame) return {parse_status::malformed};
  std::vector<listing_entry> entries;
  // A parsed entry uses at least three bytes, two of length and one of name, so at moves forward
  // on each turn. Empty bytes skip the loop and give ok with no entries.
  for (std::size_t at = 0; at < bytes.size();) {
    parsed<listing_entry> e = parse_listing_entry(bytes.substr(at), details);
    // Within a whole frame, an entry cut short is as wrong as a broken one.
    if (e.status != parse_status::ok) return {parse_status::malformed};
    at += e.used;
    entries.push_back(std::move(e.value));
  }
  return {parse_status::ok, std::move(entries), bytes.size()};
}

}  // namespace fsrv::protocol
