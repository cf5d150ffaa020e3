#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <string>
#include <utility>

#include "server/password_file.h"

namespace fsrv::server {

using line_fingerprint = std::array<unsigned char, 32>;

// Who checks a session's user name and password; where the check is made is the
// implementation's.
class password_checker {
 public:
  password_checker() = default;
  virtual ~password_checker() = default;
  password_checker(const password_checker&) = delete;
  password_checker& operator=(const password_checker&) = delete;

  // password: a NUL-terminated text in its buffer, which is wiped whole as soon as the
  // password has gone to whoever checks it, and at the latest before check returns.
  virtual credential_check check(const char* user_name, std::span<char> password) = 0;
  // The fingerprint of the user's current line of the password file; nullopt when the
  // user is gone. (Stand-in until the checker's own answer lands.)
  virtual std::optional<line_fingerprint> line_fingerprint_of(std::string_view user) {
    (void)user;
    return line_fingerprint{};
  }
};

// The check made in the calling process, reading the password file itself: for the login
// checker's own process, and for a session served where no login checker runs (a test,
// a fuzz target).
class file_checker final : public password_checker {
 public:
  explicit file_checker(std::string password_file) : password_file_(std::move(password_file)) {}
  credential_check check(const char* user_name, std::span<char> password) override {
    const credential_check check = verify_user(user_name, password.data(), password_file_);
    explicit_bzero(password.data(), password.size());
    return check;
  }

 private:
  std::string password_file_;
};

}  // namespace fsrv::server
