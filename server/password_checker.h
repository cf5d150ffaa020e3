#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/sha256.h"
#include "server/password_file.h"

namespace fsrv::server {

// A keyed SHA-256 (HMAC) of the lines of the password file that name one user, as they
// are now: it changes when any of them changes, and tells nothing of the password hash
// to whoever sees it without the key.
using line_fingerprint = base::sha256_digest;
// The key of those fingerprints. Servers of one tree that must agree on them (they
// accept each other's session cookies) are given the same one.
using fingerprint_key = std::array<unsigned char, 32>;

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

  // The fingerprint of the user's lines in the password file, read afresh as for a check;
  // nullopt when none of them grants an access right (the account is gone), or the file
  // cannot be read. Not a password check: it never counts as a failed one.
  virtual std::optional<line_fingerprint> line_fingerprint_of(std::string_view user_name) = 0;
};

// The check made in the calling process, reading the password file itself: for the login
// checker's own process, and for a session served where no login checker runs (a test,
// a fuzz target).
class file_checker final : public password_checker {
 public:
  file_checker(std::string password_file, const fingerprint_key& key)
      : password_file_(std::move(password_file)), key_(key) {}
  // Fingerprints under a random key of its own: for a checker whose fingerprints no other
  // process compares.
  explicit file_checker(std::string password_file);
  ~file_checker() override { explicit_bzero(key_.data(), key_.size()); }

  credential_check check(const char* user_name, std::span<char> password) override {
    const credential_check check = verify_user(user_name, password.data(), password_file_);
    explicit_bzero(password.data(), password.size());
    return check;
  }
  std::optional<line_fingerprint> line_fingerprint_of(std::string_view user_name) override;

 private:
  std::string password_file_;
  fingerprint_key key_;
  bool unkeyed_ = false;  // no key could be had: no fingerprint is given
};

}  // namespace fsrv::server
