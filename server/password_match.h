#pragma once

#include <cstddef>
#include <string_view>

namespace fsrv::server {

// Longest user name or plain password a password-file line can hold; a longer field
// never matches.
inline constexpr std::size_t plain_field_capacity = 31;

// True when a and b have the same length and bytes. The time taken depends only on
// capacity, never on where or whether the texts differ; a text longer than capacity
// never matches.
bool same_text(std::string_view a, std::string_view b, std::size_t capacity);

// True when the password given by a client fits the password field of a password-file
// line: through libcrypt for a field in the form crypt(3) writes ("$id$...", such as
// yescrypt "$y$" or SHA-512 "$6$"), as plain text otherwise.
bool password_matches(const char* given, std::string_view field);

// Whether password_matches runs crypt(3) on field.
bool takes_crypt(std::string_view field);

// Runs crypt(3) on given with field as its setting and drops the result: a check that
// found no line for its user spends what one that ran crypt on such a field spends, so
// that the time of an answer does not tell which user names exist. Nothing is compared,
// so nothing can match.
void spend_crypt(const char* given, std::string_view field);

}  // namespace fsrv::server
