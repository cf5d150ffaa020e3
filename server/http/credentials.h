#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "server/password_checker.h"

// The HTTP front end's accounts: the user name and password of a Basic authorization
// (RFC 7617), and the session cookie a login hands out. A cookie is signed with
// HMAC-SHA-256 over the user, its expiry and the fingerprint of the user's password-file
// lines; it is good while the signature holds, it has not expired, and the fingerprint is
// still the one the login checker gives for that user now (password_checker::
// line_fingerprint_of), so that it stops working when the user's line changes or goes.
namespace fsrv::server::http {

struct basic_credentials {
  std::string user;
  std::string password;  // the holder wipes it once checked
};

// The user name and password of an Authorization field's value in the Basic scheme: the
// scheme's name in any case, spaces, then the canonical padded base64 of "user:password",
// nothing else. nullopt for anything else, and for a user name or password that no
// password-file line and no login can hold: a user name empty or longer than a login's
// field, a password longer than it, a space or a control byte in either. The decoded
// bytes are wiped once taken apart.
std::optional<basic_credentials> parse_basic(std::string_view authorization_value);

struct cookie_claim;

// The secret that signs session cookies, and from which the login checker's fingerprint
// key is derived; wiped when it goes.
class cookie_key {
 public:
  cookie_key(cookie_key&& other) noexcept;
  cookie_key& operator=(cookie_key&& other) noexcept;
  cookie_key(const cookie_key&) = delete;
  cookie_key& operator=(const cookie_key&) = delete;
  ~cookie_key();

  // The key the login checker takes the fingerprints of password lines under
  // (checker_settings::fingerprint_key): the same for every server of the same key file,
  // and never the signing key itself.
  const server::fingerprint_key& fingerprint_key() const { return fingerprint_; }

 private:
  friend base::result<cookie_key> load_cookie_key(const char* path_or_null);
  friend std::string make_session_cookie(const cookie_key&, std::string_view, std::int64_t,
                                         const line_fingerprint&, char);
  friend std::optional<cookie_claim> verify_session_cookie(const cookie_key&, std::string_view,
                                                          std::int64_t);
  cookie_key() = default;

  std::array<unsigned char, 32> signing_{};
  server::fingerprint_key fingerprint_{};
};

// Shortest and longest key file, in bytes. Its whole content is the secret: 32 random
// bytes, or their hex with a newline (openssl rand -hex 32).
inline constexpr std::size_t cookie_key_file_min = 32;
inline constexpr std::size_t cookie_key_file_max = 4096;

// The key of the file path_or_null names (the setting HTTP_COOKIE_KEY_FILE), or a random
// one when it is null. Refused, with the reason in words (the caller names the setting
// and the file): a file that cannot be opened or read, that is not a regular file, that
// is shorter than cookie_key_file_min or longer than cookie_key_file_max, or that others
// than its owner may get at (as a TLS key, key_permissions.h).
base::result<cookie_key> load_cookie_key(const char* path_or_null);

// The value (no name, no attributes) of a session cookie for user until expires_at
// (seconds since the epoch), bound to fp; base64, cookie-safe. right: the access right the
// login's check granted (credential_check::granted), which the cookie carries signed: the
// fingerprint keeps it true, since it changes with the line that granted it; a cookie
// made without one grants nothing beyond the login. Empty when none can be made: a user
// name parse_basic would refuse, or OpenSSL fails.
std::string make_session_cookie(const cookie_key& key, std::string_view user, std::int64_t expires_at,
                                const line_fingerprint& fp, char right = '\0');

struct cookie_claim {
  std::string user;
  std::int64_t expires_at = 0;
  line_fingerprint fp{};
  char right = '\0';  // as given to make_session_cookie
};

// What a cookie value made by make_session_cookie under key says, when its signature
// holds and it has not expired at now (expires_at > now); nullopt for anything else. The
// caller still compares fp with the user's fingerprint now.
std::optional<cookie_claim> verify_session_cookie(const cookie_key& key, std::string_view value,
                                                  std::int64_t now);

}  // namespace fsrv::server::http
