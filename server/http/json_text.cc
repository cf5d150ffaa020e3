/*
 * Writes text as a quoted JSON string in one pass, one UTF-8 sequence or one bad byte at a time,
 * so that arbitrary bytes still give valid output.
 */
#include "server/http/json_text.h"

#include <cstdio>

#include "base/text.h"

namespace fsrv::server::http {

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto byte = static_cast<unsigned char>(text.front());
    const std::size_t length = base::utf8_sequence_length(text);
    if (length == 0) {
      out += "\\ufffd";
      text.remove_prefix(1);
      continue;
    }
    if (length > 1) {
      const std::string_view sequence = text.substr(0, length);
      if (sequence == "\xe2\x80\xa8")
        out += "\\u2028";
      else if (sequence == "\xe2\x80\xa9")
        out += "\\u2029";
      else
        out += sequence;
      text.remove_prefix(length);
      continue;
    }
    if (byte == '"') {
      out += "\\\"";
    } else if (byte == '\\') {
      out += "\\\\";
    } else if (byte < 0x20 || byte == 0x7f || byte == '<' || byte == '>' || byte == '&') {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += static_cast<char>(byte);
    }
    text.remove_prefix(1);
  }
  out += '"';
}

}  // namespace fsrv::server::http
