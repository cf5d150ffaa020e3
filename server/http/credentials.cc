#include "server/http/credentials.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "base/hmac_sha256.h"
#include "base/io.h"
#include "base/unique_fd.h"
#include "server/handler.h"
#include "server/key_permissions.h"

namespace fsrv::server::http {

namespace {

// A byte buffer wiped when it goes: what passwords and keys pass through.
class wiped_bytes {
 public:
  explicit wiped_bytes(std::size_t size) : bytes_(size) {}
  wiped_bytes(const wiped_bytes&) = delete;
  wiped_bytes& operator=(const wiped_bytes&) = delete;
  // A moved vector takes the buffer itself along: no copy is left behind.
  wiped_bytes(wiped_bytes&&) noexcept = default;
  wiped_bytes& operator=(wiped_bytes&&) = delete;
  ~wiped_bytes() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());  // moved from: none
  }
  unsigned char* data() { return bytes_.data(); }
  const unsigned char* data() const { return bytes_.data(); }
  std::size_t size() const { return bytes_.size(); }
  // Forgets the bytes past size, wiped; never reallocates.
  void shrink(std::size_t size) {
    if (size == bytes_.size()) return;
    explicit_bzero(bytes_.data() + size, bytes_.size() - size);
    bytes_.resize(size);
  }
  std::span<const unsigned char> span() const { return {bytes_.data(), bytes_.size()}; }

 private:
  std::vector<unsigned char> bytes_;
};

// The bytes of text in canonical padded base64, the form EVP_EncodeBlock writes, and
// nothing else. EVP_DecodeBlock alone is lenient (it skips blanks at either end, and
// counts each '=' of the padding as a zero byte): the padding is taken off the length, and
// the bytes are encoded again, which must give text itself back.
std::optional<wiped_bytes> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0 || text.size() > 4096U) return std::nullopt;
  wiped_bytes bytes(text.size() / 4 * 3);
  const int n = EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n != static_cast<int>(bytes.size())) return std::nullopt;
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  bytes.shrink(bytes.size() - padding);
  wiped_bytes again(text.size() + 1);  // EVP_EncodeBlock ends it with a NUL
  const int written = EVP_EncodeBlock(again.data(), bytes.data(), static_cast<int>(bytes.size()));
  if (written != static_cast<int>(text.size()) || std::memcmp(again.data(), text.data(), text.size()) != 0)
    return std::nullopt;
  return bytes;
}

std::string encode_base64(std::span<const unsigned char> bytes) {
  std::string text((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                      static_cast<int>(bytes.size()));
  text.resize(written > 0 ? static_cast<std::size_t>(written) : 0);
  return text;
}

// A byte that a password-file field can hold and a login can send: no space (it ends a
// field), no control byte (a newline ends a line, a NUL the text, and the others have no
// business in a name or a password and would garble a trace line).
bool field_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != 0x7f;
}

bool good_field(std::string_view text, std::size_t least) {
  return text.size() >= least && text.size() <= field_capacity && std::all_of(text.begin(), text.end(), field_byte);
}

bool good_user(std::string_view user) { return good_field(user, 1); }

// Case-insensitive, as the names of HTTP authentication schemes are.
bool same_scheme(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// A key of 32 bytes for one use, derived from the secret by HKDF-SHA-256 (RFC 5869) with
// the use's label: the signing key and the fingerprint key never coincide, and neither
// tells the other.
bool derive_key(std::span<const unsigned char> secret, const char* label, std::span<unsigned char, 32> out) {
  struct kdf_free {
    void operator()(EVP_KDF* kdf) const { EVP_KDF_free(kdf); }
  };
  struct kdf_ctx_free {
    void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
  };
  const std::unique_ptr<EVP_KDF, kdf_free> kdf(EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_HKDF, nullptr));
  if (!kdf) return false;
  const std::unique_ptr<EVP_KDF_CTX, kdf_ctx_free> ctx(EVP_KDF_CTX_new(kdf.get()));
  if (!ctx) return false;
  char digest[] = "SHA256";
  std::string info = label;
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<unsigned char*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info.data(), info.size()),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) == 1;
}

// The secret of the key file: its whole content, once it passes the rules.
base::result<wiped_bytes> read_key_file(const char* path) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and is refused.
  const base::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return base::failed_call("open", errno);
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return base::failed_call("fstat", errno);
  if (!S_ISREG(st.st_mode)) return base::failed_because("not a regular file");
  if (key_too_open(st)) {
    char reason[160];
    std::snprintf(reason, sizeof reason,
                  "permissions %04o are too open; the key should be readable by its owner alone "
                  "(0600), or also by its group when root owns it (0640)",
                  static_cast<unsigned>(st.st_mode & 07777));
    return base::failed_because(reason);
  }
  wiped_bytes secret(cookie_key_file_max + 1);
  std::size_t size = 0;
  while (size < secret.size()) {
    const ssize_t got = base::read_some(fd.get(), secret.data() + size, secret.size() - size);
    if (got < 0) return base::failed_call("read", errno);
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > cookie_key_file_max)
    return base::failed_because("longer than " + std::to_string(cookie_key_file_max) + " bytes");
  if (size < cookie_key_file_min)
    return base::failed_because("too short: " + std::to_string(size) + " bytes, at least " +
                                std::to_string(cookie_key_file_min) + " are needed (openssl rand -hex 32)");
  secret.shrink(size);
  return secret;
}

// The signed part of a cookie: a version, the access right, the user name's length and
// the name, the expiry (8 bytes, most significant first) and the fingerprint; the MAC of
// all that follows it.
constexpr unsigned char cookie_version = 1;
constexpr std::size_t head_size = 3;  // the version, the right, the name's length
constexpr std::size_t mac_size = 32;

void put_expiry(std::vector<unsigned char>& out, std::int64_t expires_at) {
  const auto bits = static_cast<std::uint64_t>(expires_at);
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<unsigned char>(bits >> shift));
}

std::int64_t get_expiry(const unsigned char* in) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | in[i];
  return static_cast<std::int64_t>(bits);
}

}  // namespace

std::optional<basic_credentials> parse_basic(std::string_view value) {
  constexpr std::string_view scheme = "Basic";
  if (value.size() <= scheme.size() || !same_scheme(value.substr(0, scheme.size()), scheme) ||
      value[scheme.size()] != ' ')
    return std::nullopt;
  const std::size_t start = value.find_first_not_of(' ', scheme.size());
  if (start == std::string_view::npos) return std::nullopt;
  const std::string_view encoded = value.substr(start);
  // The longest name and password with their colon, encoded: nothing longer is decoded.
  constexpr std::size_t longest = (2 * field_capacity + 1 + 2) / 3 * 4;
  if (encoded.size() > longest) return std::nullopt;
  const std::optional<wiped_bytes> decoded = decode_base64(encoded);
  if (!decoded) return std::nullopt;
  const std::string_view text(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view user = text.substr(0, colon);
  const std::string_view password = text.substr(colon + 1);
  if (!good_user(user) || !good_field(password, 0)) return std::nullopt;
  basic_credentials credentials;
  credentials.user.assign(user);
  // Room for the longest password at once: a string that grew would leave its old
  // buffer unwiped.
  credentials.password.reserve(field_capacity);
  credentials.password.assign(password);
  return credentials;
}

cookie_key::cookie_key(cookie_key&& other) noexcept : signing_(other.signing_), fingerprint_(other.fingerprint_) {
  explicit_bzero(other.signing_.data(), other.signing_.size());
  explicit_bzero(other.fingerprint_.data(), other.fingerprint_.size());
}

cookie_key& cookie_key::operator=(cookie_key&& other) noexcept {
  if (this == &other) return *this;
  signing_ = other.signing_;
  fingerprint_ = other.fingerprint_;
  explicit_bzero(other.signing_.data(), other.signing_.size());
  explicit_bzero(other.fingerprint_.data(), other.fingerprint_.size());
  return *this;
}

cookie_key::~cookie_key() {
  explicit_bzero(signing_.data(), signing_.size());
  explicit_bzero(fingerprint_.data(), fingerprint_.size());
}

base::result<cookie_key> load_cookie_key(const char* path_or_null) {
  std::optional<wiped_bytes> secret;
  if (path_or_null) {
    base::result<wiped_bytes> read = read_key_file(path_or_null);
    if (!read) return read.failure();
    secret.emplace(std::move(*read));
  } else {
    secret.emplace(32);
    if (RAND_bytes(secret->data(), static_cast<int>(secret->size())) != 1)
      return base::failed_because("no random key from OpenSSL");
  }
  cookie_key key;
  if (!derive_key(secret->span(), "fsrv session cookie", key.signing_) ||
      !derive_key(secret->span(), "fsrv password line fingerprint", key.fingerprint_))
    return base::failed_because("OpenSSL could not derive the keys (HKDF)");
  return key;
}

std::string make_session_cookie(const cookie_key& key, std::string_view user, std::int64_t expires_at,
                                const line_fingerprint& fp, char right) {
  if (!good_user(user)) return {};
  std::vector<unsigned char> bytes;
  bytes.reserve(head_size + user.size() + 8 + fp.size() + mac_size);
  bytes.push_back(cookie_version);
  bytes.push_back(static_cast<unsigned char>(right));
  bytes.push_back(static_cast<unsigned char>(user.size()));
  bytes.insert(bytes.end(), user.begin(), user.end());
  put_expiry(bytes, expires_at);
  bytes.insert(bytes.end(), fp.begin(), fp.end());
  const std::optional<base::sha256_digest> mac = base::hmac_sha256_of(key.signing_, bytes);
  if (!mac) return {};
  bytes.insert(bytes.end(), mac->begin(), mac->end());
  return encode_base64(bytes);
}

std::optional<cookie_claim> verify_session_cookie(const cookie_key& key, std::string_view value,
                                                  std::int64_t now) {
  constexpr std::size_t fixed_size = head_size + 8 + sizeof(line_fingerprint) + mac_size;
  constexpr std::size_t longest = (fixed_size + field_capacity + 2) / 3 * 4;
  if (value.size() > longest) return std::nullopt;
  const std::optional<wiped_bytes> decoded = decode_base64(value);
  if (!decoded || decoded->size() < fixed_size) return std::nullopt;
  const unsigned char* bytes = decoded->data();
  const std::size_t user_size = bytes[2];
  const std::size_t signed_size = fixed_size - mac_size + user_size;
  if (bytes[0] != cookie_version || decoded->size() != signed_size + mac_size) return std::nullopt;
  const std::optional<base::sha256_digest> mac =
      base::hmac_sha256_of(key.signing_, {bytes, signed_size});
  if (!mac || CRYPTO_memcmp(mac->data(), bytes + signed_size, mac_size) != 0) return std::nullopt;
  cookie_claim claim;
  claim.right = static_cast<char>(bytes[1]);
  claim.user.assign(reinterpret_cast<const char*>(bytes + head_size), user_size);
  claim.expires_at = get_expiry(bytes + head_size + user_size);
  std::memcpy(claim.fp.data(), bytes + head_size + user_size + 8, claim.fp.size());
  if (claim.expires_at <= now || !good_user(claim.user)) return std::nullopt;
  return claim;
}

}  // namespace fsrv::server::http
