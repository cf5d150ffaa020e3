#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/handler.h"

namespace fsrv::server {

// 'u': records the user name; nullopt keeps the one given before. A 'u' whose filler
// offers a dialect (protocol::offered_token) is answered with the offer's own token when
// the server speaks it (EXTENSIONS), and the session speaks that dialect from then on.
outcome handle_user(request_state& state, std::optional<std::string_view> name,
                    std::string_view offered);
// 'p': records the password (nullopt keeps it) and checks the pair against the password
// file.
outcome handle_password(request_state& state, std::optional<std::string_view> password);

enum class check_status { found, no_match, open_failed, not_regular, read_failed };

struct credential_check {
  check_status status = check_status::no_match;
  char right = 0;  // found: the access right byte of the matching line (NUL grants nothing)
  int error = 0;   // open_failed, not_regular, read_failed: errno of the failing call

  // The access right the check grants: 0 for none.
  char granted() const { return status == check_status::found ? right : '\0'; }
};

// Looks the pair up in the password file, read afresh from its start: the first matching
// line that carries an access right decides. Only a regular file is read (a FIFO or a
// device would hold the server up for ever), and it is opened without waiting. A check
// that ends without a match and ran no crypt(3) runs it once on the file's first field in
// crypt(3) form, so that an unknown user costs what a known one does. Traces one newline
// for every byte read after the first, the check's own trace; what the check found is
// traced by its caller.
credential_check verify_user(const char* user_name, const char* password,
                             const std::string& password_file);

// Traces the line that ends a check, the access right or why there is none, with a
// failed call's error on the error output naming the file.
void trace_check(const credential_check& check, const std::string& password_file);

// Says on the error output when the password file cannot be opened or is not a regular
// file. The file is read afresh at every login, so it may still be put in place later.
void check_password_file(const std::string& path);

}  // namespace fsrv::server
