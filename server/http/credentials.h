#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/password_checker.h"

// Stand-in for the credentials of the HTTP front end until their own branch lands: the
// same interface, a plain working version.
namespace fsrv::server::http {

struct basic_credentials {
  std::string user;
  std::string password;
};

// The user and password of an "Authorization: Basic ..." value; nullopt for anything else.
std::optional<basic_credentials> parse_basic(std::string_view authorization_value);

class cookie_key {
 public:
  explicit cookie_key(std::array<unsigned char, 32> bytes) : bytes_(bytes) {}
  const std::array<unsigned char, 32>& bytes() const { return bytes_; }

 private:
  std::array<unsigned char, 32> bytes_;
};

// The key from the file at path_or_null, or a random one when it is null.
base::result<cookie_key> load_cookie_key(const char* path_or_null);

std::string make_session_cookie(const cookie_key& key, std::string_view user,
                                std::int64_t expires_at, const line_fingerprint& fp);

struct cookie_claim {
  std::string user;
  std::int64_t expires_at = 0;
  line_fingerprint fp{};
};

std::optional<cookie_claim> verify_session_cookie(const cookie_key& key, std::string_view value,
                                                  std::int64_t now);

}  // namespace fsrv::server::http
