#pragma once

#include <cstddef>
#include <string_view>

// Text as a terminal or a log shows it. Names and other peer bytes carry no character
// set of their own; valid UTF-8 is taken as text, everything else as bytes.
namespace fsrv::base {

// The length of the character that starts bytes when it is valid UTF-8 (shortest form,
// no surrogate, at most U+10FFFF) and prints as itself: not a C0 control, not DEL, not a
// C1 control (U+0080 to U+009F). 0 otherwise, also for a sequence that bytes cut short.
std::size_t printable_char_length(std::string_view bytes);

}  // namespace fsrv::base
