#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace fsrv::protocol {

// Size of the client's message buffer, and so of every 'u' and 'p' request.
inline constexpr std::size_t message_size = 50;
// Longest user name or password that fits a 'u'/'p' request: letter, space, text, NUL.
inline constexpr std::size_t max_login_text = message_size - 3;
// Longest file name that fits an 'r'/'w' request: letter, space, name, NUL, "<EOC>", NUL.
inline constexpr std::size_t max_request_name = message_size - 9;
// List and quit requests: the letter, "<EOC>" and its NUL.
inline constexpr std::size_t short_request_size = 7;

// Each builder fills buf with one request and returns the number of bytes to send,
// or 0 when the text does not fit (the text is never cut).

// 'u', ' ', name, NUL, zero filler up to 50 bytes.
std::size_t build_user_request(std::span<char> buf, std::string_view name);
// 'p', ' ', password, NUL, zero filler up to 50 bytes.
std::size_t build_password_request(std::span<char> buf, std::string_view password);
// "l<EOC>" NUL.
std::size_t build_list_request(std::span<char> buf);
// "q<EOC>" NUL.
std::size_t build_quit_request(std::span<char> buf);
// 'r', ' ', name, NUL, "<EOC>", NUL: name length + 9 bytes.
std::size_t build_read_request(std::span<char> buf, std::string_view name);
// 'w', ' ', name, NUL, "<EOC>", NUL: name length + 9 bytes.
std::size_t build_write_request(std::span<char> buf, std::string_view name);

// The parsers read a request as the server received it, its letter at byte 0 (chosen by
// the caller, not looked at here). Every view they return points into the request. A
// text without a NUL ends at the last received byte. Lengths are not checked: what fits
// is the receiver's business.

// The text that starts at offset from, up to its NUL; empty when the request is shorter.
std::string_view request_text(std::string_view request, std::size_t from);

// 'u' and 'p': the text from byte 2. nullopt when byte 1 is NUL or missing, which keeps
// the text given before; any other byte 1 counts as the space.
std::optional<std::string_view> parse_login_request(std::string_view request);

// 'l' and 'q': true when the text after the letter is exactly "<EOC>".
bool is_short_request(std::string_view request);

enum class file_request_status { ok, no_space, no_eoc };

struct parsed_file_request {
  file_request_status status = file_request_status::no_space;
  std::string_view name;  // ok; for 'r' also no_eoc, whose name the server still traces
};

// 'r': byte 1 a space, the name from byte 2 to its NUL, and "<EOC>" right after that NUL.
parsed_file_request parse_read_request(std::string_view request);
// 'w': byte 1 a space, and "<EOC>" somewhere after it; the name runs from byte 2 to its
// first NUL or to where the first "<EOC>" begins, whichever comes first.
parsed_file_request parse_write_request(std::string_view request);

}  // namespace fsrv::protocol
