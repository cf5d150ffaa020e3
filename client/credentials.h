#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace fsrv::client {

// A text wiped from memory when it goes, and when it is moved from: a password. It keeps
// room for the longest password from the start, so that it never leaves a copy behind in
// storage it gives up while it grows.
class secret {
 public:
  secret();
  explicit secret(std::string_view text);
  ~secret() { wipe(); }
  secret(secret&& other) noexcept;
  secret& operator=(secret&& other) noexcept;
  secret(const secret&) = delete;
  secret& operator=(const secret&) = delete;

  const std::string& text() const { return text_; }

 private:
  void wipe();
  std::string text_;
};

// Why the credentials would not do, in one line: "no password: give ...".
struct credentials_problem {
  std::string message;
};

// Who logs in for a run of commands.
struct credentials {
  std::string user;
  secret password;
};

// Where a run of commands may take them from, in this order: the user name from --user,
// then FSRV_USER; the password from --password-file, then FSRV_PASSWORD (an empty
// variable counts as unset); else, when standard input is a terminal (may_ask), a prompt
// on the error output, the password read without echo. Never from an argument. The error
// says what is missing or wrong, for one line of its own: "no password: give
// --password-file FILE or set FSRV_PASSWORD (standard input is not a terminal, so none is
// asked for)". FSRV_PASSWORD is wiped from the environment once read.
base::result<credentials, credentials_problem> gather_credentials(
    const std::optional<std::string>& user, const std::optional<std::string>& password_file,
    bool may_ask);

// The first line of the password file at path, without its newline (nor the CR before
// it, in a file saved with CR LF line ends). Refused unless the
// file is a regular file that only its owner may read or write (no permission bit for
// the group or others, as ssh asks of a private key), and holds a password that fits a
// request.
base::result<secret, credentials_problem> read_password_file(const std::string& path);

}  // namespace fsrv::client
