// The HTTP front end's credentials on arbitrary fields, as a client may send them. A Basic
// field that is taken holds only what a password-file line can, and is the one field a
// client would send for that user and password, up to the scheme's case and the spaces
// after it; a session cookie that verifies is the very value make_session_cookie gives
// for its claim, so that no other spelling of a cookie is ever taken.
// Input: a first byte that picks the Basic field or the cookie, then the value.
#include <openssl/evp.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/http/credentials.h"

namespace http = fsrv::server::http;

namespace {

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "credentials: %s\n", what);
  std::abort();
}

bool field_bytes(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == 0x7f) return false;
  }
  return true;
}

void basic(std::string_view value) {
  const std::optional<http::basic_credentials> got = http::parse_basic(value);
  if (!got) return;
  check(!got->user.empty() && got->user.find(':') == std::string::npos, "a user no login has");
  check(field_bytes(got->user) && field_bytes(got->password), "a byte no password file holds");
  const std::string joined = got->user + ":" + got->password;
  std::string encoded((joined.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                reinterpret_cast<const unsigned char*>(joined.data()),
                                static_cast<int>(joined.size()));
  encoded.resize(static_cast<std::size_t>(n));
  const std::size_t token = value.find_first_not_of(' ', 5);
  check(token != std::string_view::npos && value.substr(token) == encoded, "another spelling taken");
}

const http::cookie_key& key() {
  static const http::cookie_key made = std::move(*http::load_cookie_key(nullptr));
  return made;
}

void cookie(std::string_view value) {
  constexpr std::int64_t now = 1'800'000'000;
  const std::optional<http::cookie_claim> claim = http::verify_session_cookie(key(), value, now);
  if (!claim) return;
  check(claim->expires_at > now, "an expired cookie taken");
  check(http::make_session_cookie(key(), claim->user, claim->expires_at, claim->fp, claim->right) == value,
        "another spelling of a cookie taken");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view value(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) basic(value);
  else cookie(value);
  return 0;
}
