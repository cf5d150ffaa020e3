#include "protocol/reasons.h"

#include <iterator>

namespace fsrv::protocol {

namespace {

constexpr std::string_view reason_phrases[] = {
    "",  // 0 names no reason
    "not logged in",
    "wrong user name or password",
    "no such file",
    "not a regular file",
    "outside the served directory",
    "protected file",
    "permission denied",
    "only special users may upload",
    "name too long",
    "no space left on the server",
    "file changed while sent",
    "server busy",
    "internal error",
    "bad request",
    "file too large",
    "offset past the end of the file",
    "not the same file",
    "digest mismatch",
    "invalid name",
};
constexpr std::size_t reason_count = std::size(reason_phrases);

}  // namespace

std::string_view reason_phrase(reason_code code) {
  const auto value = static_cast<std::size_t>(code);
  if (value == 0 || value >= reason_count) return "unknown reason";
  return reason_phrases[value];
}

bool known_reason(std::uint8_t value) { return value != 0 && value < reason_count; }

}  // namespace fsrv::protocol
