#include "server/password_checker.h"

#include <openssl/rand.h>

namespace fsrv::server {

file_checker::file_checker(std::string password_file) : password_file_(std::move(password_file)), key_{} {
  // Without a key from the system's generator no fingerprint is given: a zero key would
  // be one that every such checker shares.
  if (RAND_bytes(key_.data(), static_cast<int>(key_.size())) != 1) unkeyed_ = true;
}

std::optional<line_fingerprint> file_checker::line_fingerprint_of(std::string_view user_name) {
  if (unkeyed_) return std::nullopt;
  return fingerprint_user(user_name, password_file_, key_);
}

}  // namespace fsrv::server
