#include "server/http/credentials.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/unique_fd.h"

namespace fsrv::server::http {

namespace {

std::string hex(const unsigned char* p, std::size_t n) {
  std::string out;
  char two[3];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof two, "%02x", p[i]);
    out += two;
  }
  return out;
}

std::string mac_of(const cookie_key& key, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.bytes().data(), static_cast<int>(key.bytes().size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &size);
  return hex(mac, size);
}

}  // namespace

std::optional<basic_credentials> parse_basic(std::string_view value) {
  constexpr std::string_view scheme = "Basic ";
  if (value.size() < scheme.size() || strncasecmp(value.data(), scheme.data(), scheme.size()) != 0)
    return std::nullopt;
  value.remove_prefix(scheme.size());
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (value.empty() || value.size() % 4 != 0 || value.size() > 4096) return std::nullopt;
  std::string decoded(value.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                reinterpret_cast<const unsigned char*>(value.data()),
                                static_cast<int>(value.size()));
  if (n < 0) return std::nullopt;
  std::size_t size = static_cast<std::size_t>(n);
  if (value.ends_with("==")) size -= 2;
  else if (value.ends_with("=")) size -= 1;
  decoded.resize(size);
  const std::size_t colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  basic_credentials got{decoded.substr(0, colon), decoded.substr(colon + 1)};
  OPENSSL_cleanse(decoded.data(), decoded.size());
  return got;
}

base::result<cookie_key> load_cookie_key(const char* path) {
  std::array<unsigned char, 32> bytes{};
  if (!path) {
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
      return base::failed_because("no random bytes for the cookie key");
    return cookie_key(bytes);
  }
  const base::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return base::failed_call("open", errno);
  std::array<unsigned char, 4096> text{};
  const ssize_t n = ::read(fd.get(), text.data(), text.size());
  if (n < 16) return base::failed_because("the cookie key file holds fewer than 16 bytes");
  unsigned int size = 0;
  EVP_Digest(text.data(), static_cast<std::size_t>(n), bytes.data(), &size, EVP_sha256(), nullptr);
  OPENSSL_cleanse(text.data(), text.size());
  return cookie_key(bytes);
}

std::string make_session_cookie(const cookie_key& key, std::string_view user,
                                std::int64_t expires_at, const line_fingerprint& fp) {
  const std::string body = hex(reinterpret_cast<const unsigned char*>(user.data()), user.size()) +
                           "." + std::to_string(expires_at) + "." + hex(fp.data(), fp.size());
  return body + "." + mac_of(key, body);
}

std::optional<cookie_claim> verify_session_cookie(const cookie_key& key, std::string_view value,
                                                  std::int64_t now) {
  const std::size_t last = value.rfind('.');
  if (last == std::string_view::npos) return std::nullopt;
  const std::string body(value.substr(0, last));
  const std::string mac = mac_of(key, body);
  if (value.size() - last - 1 != mac.size() ||
      CRYPTO_memcmp(mac.data(), value.data() + last + 1, mac.size()) != 0)
    return std::nullopt;
  const std::size_t first = body.find('.');
  const std::size_t second = body.find('.', first + 1);
  if (first == std::string::npos || second == std::string::npos) return std::nullopt;
  cookie_claim claim;
  const std::string user_hex = body.substr(0, first);
  for (std::size_t i = 0; i + 1 < user_hex.size(); i += 2)
    claim.user.push_back(static_cast<char>(std::stoi(user_hex.substr(i, 2), nullptr, 16)));
  claim.expires_at = std::stoll(body.substr(first + 1, second - first - 1));
  const std::string fp_hex = body.substr(second + 1);
  if (fp_hex.size() != 64) return std::nullopt;
  for (std::size_t i = 0; i < 32; ++i)
    claim.fp[i] = static_cast<unsigned char>(std::stoi(fp_hex.substr(2 * i, 2), nullptr, 16));
  if (claim.expires_at <= now) return std::nullopt;
  return claim;
}

}  // namespace fsrv::server::http
