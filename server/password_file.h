#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/sha256.h"

namespace fsrv::server {

// no_answer: the check could not be made, the login checker did not answer.
enum class check_status { found, no_match, open_failed, not_regular, read_failed, no_answer };

struct credential_check {
  check_status status = check_status::no_match;
  char right = 0;  // found: the access right byte of the matching line (NUL grants nothing)
  int error = 0;   // open_failed, not_regular, read_failed, no_answer: errno of the failing
                   // call (no_answer: 0 when the checker had ended)
  // The bytes the check read after the first: its trace has a newline for each.
  std::uint64_t bytes_after_first = 0;

  // The access right the check grants: 0 for none.
  char granted() const { return status == check_status::found ? right : '\0'; }
};

// Looks the pair up in the password file, read afresh from its start: the first matching
// line that carries an access right decides. Only a regular file is read (a FIFO or a
// device would hold the server up for ever), and it is opened without waiting. A check
// that ends without a match and ran no crypt(3) runs it once on the file's first field in
// crypt(3) form, so that an unknown user costs what a known one does. Traces nothing: the
// process that checks may not be the one whose trace tells of the check (trace_check).
credential_check verify_user(const char* user_name, const char* password,
                             const std::string& password_file);

// The HMAC-SHA-256 under key of every line of the password file, read afresh from its
// start as for a check, whose user name is user_name, each with its newline; nullopt when
// none of them can grant an access right (the fields a check reads fit, and the right is
// not NUL), or when the file cannot be read.
std::optional<base::sha256_digest> fingerprint_user(std::string_view user_name,
                                                    const std::string& password_file,
                                                    std::span<const unsigned char> key);

// Traces what the check did: a newline for every byte it read after the first, then the
// line that ends it, the access right or why there is none, with a failed call's error
// on the error output naming the file.
void trace_check(const credential_check& check, const std::string& password_file);

// Says on the error output when the password file cannot be opened or is not a regular
// file. The file is read afresh at every login, so it may still be put in place later.
void check_password_file(const std::string& path);

}  // namespace fsrv::server
