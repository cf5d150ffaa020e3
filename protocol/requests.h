#pragma once

#include <cstddef>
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

}  // namespace fsrv::protocol
