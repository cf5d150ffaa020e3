#pragma once

#include <string>
#include <string_view>

namespace fsrv::server::http {

// Appends text as a JSON string, quotes and all (RFC 8259): '"' and '\' escaped, every
// control character, DEL, and '<', '>', '&' (so that the text is safe inside HTML too)
// as \u00XX; valid UTF-8 as it is, U+2028 and U+2029 escaped; a byte that is not part of
// valid UTF-8 (a file name is bytes) as U+FFFD.
void append_json_string(std::string& out, std::string_view text);

}  // namespace fsrv::server::http
