#pragma once

#include <cstddef>
#include <string_view>

namespace fsrv::base {

// What bytes from a peer or a file name look like on a terminal. Only well-formed UTF-8
// counts (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF); a
// printable character is one that is neither a C0 control (U+0000 to U+001F), DEL nor a
// C1 control (U+0080 to U+009F), which terminals take as the start of escape sequences.

// The length of the well-formed UTF-8 sequence at the start of s (1 for an ASCII byte,
// 2 to 4 for others); 0 when s is empty or starts with a byte that begins no sequence, a
// malformed sequence, or one that s cuts short.
std::size_t utf8_sequence_length(std::string_view s);

// The same, for a printable character only: 0 also for a C0 control, DEL and a C1
// control.
std::size_t printable_char_length(std::string_view s);

// Whether s is the beginning of a well-formed UTF-8 sequence without its end, so that
// more bytes could complete it: a reader of bytes in pieces holds s back until they come.
bool utf8_cut_short(std::string_view s);

// Whether name holds a control character: a C0 control or DEL, a C1 control in UTF-8,
// or a byte 0x80 to 0x9F outside a UTF-8 sequence (a C1 control to an 8-bit terminal).
bool has_control_characters(std::string_view name);

}  // namespace fsrv::base
