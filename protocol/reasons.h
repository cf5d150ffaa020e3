#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Why a request was refused, in the terms every dialect shares: a dialect that gives
// reasons sends the code and the text; one that does not sends only that it refused.
namespace fsrv::protocol {

// Values travel on the wire; never renumber.
enum class reason_code : std::uint8_t {
  not_logged_in = 1,
  login_failed = 2,     // wrong user name or password
  not_found = 3,
  not_regular = 4,
  outside = 5,          // outside the served directory
  protected_file = 6,
  permission = 7,       // permission denied
  not_special = 8,      // only special users may upload
  name_too_long = 9,
  no_space = 10,
  changed = 11,         // the file changed while it was sent
  busy = 12,
  internal = 13,
  bad_request = 14,     // malformed, or out of order
  too_large = 15,       // larger than the server takes
  offset_past_end = 16,
  not_same_file = 17,   // a resume whose file is not the one the part came from
  digest_mismatch = 18,
  invalid_name = 19,    // a name a new file may not have
};

// The phrase that names a reason ("no such file"); "unknown reason" for a value outside
// the table.
std::string_view reason_phrase(reason_code code);
// Whether a byte names a reason of the table.
bool known_reason(std::uint8_t value);

struct refusal {
  reason_code code = reason_code::internal;
  std::string text;  // short, for people: "no such file: report.pdf"
};

// The longest text a refusal carries; a longer one is cut.
inline constexpr std::size_t max_refusal_text = 255;

}  // namespace fsrv::protocol
