/*
 * Turns a reason from the served tree into an HTTP refusal. refusal_of first settles which reason
 * the client may learn, then takes both the wording and, through status_of, the number from it, so
 * the two agree.
 */
#include "server/http/tree_answers.h"

#include <string>

#include "server/output.h"

namespace fsrv::server::http {

using protocol::reason_code;

unsigned status_of(reason_code code) {
  switch (code) {
    case reason_code::not_found:
    case reason_code::outside:
    case reason_code::protected_file:
      return 404;
    case reason_code::permission:
    case reason_code::not_special:
      return 403;
    case reason_code::not_regular:
    case reason_code::invalid_name:
      return 409;
    case reason_code::name_too_long:
      return 414;
    case reason_code::no_space:
      return 507;
    case reason_code::too_large:
      return 413;
    case reason_code::not_logged_in:
    case reason_code::login_failed:
      return 401;
    case reason_code::bad_request:
      return 400;
    // A reason with no case of its own, a newly added one included, is answered as a server error.
    default:
      return 500;
  }
}

response refusal_of(reason_code code, std::string_view name) {
  // A protected file is no file to a client: it is told what a missing one gets.
  if (code == reason_code::protected_file || code == reason_code::outside) code = reason_code::not_found;
  // Built after the swap above, so neither text nor status tells a hidden file from a missing one.
  // An empty name leaves the phrase alone, without the colon.
  std::string words(protocol::reason_phrase(code));
  if (!name.empty()) words += ": " + shown(name);
  return refusal(status_of(code), std::move(words));
}

}  // namespace fsrv::server::http
