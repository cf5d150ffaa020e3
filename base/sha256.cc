/*
 * Computes SHA-256 through one OpenSSL context, which start allocates, update feeds and finish
 * reads and frees; a null context marks an object that is spent or moved from, and update and
 * finish both refuse it.
 */
#include "base/sha256.h"

#include <openssl/evp.h>

namespace fsrv::base {

void sha256::context_free::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

std::optional<sha256> sha256::start() {
  std::unique_ptr<evp_md_ctx_st, context_free> ctx(EVP_MD_CTX_new());
  // When the init fails, ctx frees the context on return.
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  return sha256(std::move(ctx));
}

bool sha256::update(std::span<const unsigned char> bytes) {
  return ctx_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

bool sha256::update(const char* data, std::size_t n) {
  return update({reinterpret_cast<const unsigned char*>(data), n});
}

std::optional<sha256_digest> sha256::finish() {
  if (!ctx_) return std::nullopt;
  sha256_digest d{};
  unsigned int length = 0;
  const bool done = EVP_DigestFinal_ex(ctx_.get(), d.data(), &length) == 1 && length == d.size();
  // Released on failure too, so a failed digest can be neither fed nor finished again.
  ctx_.reset();
  if (!done) return std::nullopt;
  return d;
}

std::optional<sha256_digest> sha256_of(std::span<const unsigned char> bytes) {
  std::optional<sha256> digest = sha256::start();
  if (!digest || !digest->update(bytes)) return std::nullopt;
  return digest->finish();
}

std::array<char, 2 * sha256_size + 1> hex(const sha256_digest& d) {
  constexpr char digits[] = "0123456789abcdef";
  std::array<char, 2 * sha256_size + 1> text{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    // High half first: 0xa7 gives 'a', then '7'. The last element keeps its initial NUL, so the
    // text is a C string.
    text[2 * i] = digits[d[i] >> 4];
    text[2 * i + 1] = digits[d[i] & 0xf];
  }
  return text;
}

}  // namespace fsrv::base
