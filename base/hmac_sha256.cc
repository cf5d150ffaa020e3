/*
 * Computes an HMAC-SHA-256 piece by piece in an OpenSSL context: start keys it, update feeds it,
 * finish takes the 32-byte MAC and frees it. That one pointer is the whole state; once it is null,
 * after finish or a move, update gives false and finish nullopt.
 */
#include "base/hmac_sha256.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

namespace fsrv::base {

namespace {

struct mac_free {
  void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
};

}  // namespace

void hmac_sha256::context_free::operator()(evp_mac_ctx_st* ctx) const { EVP_MAC_CTX_free(ctx); }

std::optional<hmac_sha256> hmac_sha256::start(std::span<const unsigned char> key) {
  // Freed when start returns; the context keeps a reference of its own.
  const std::unique_ptr<EVP_MAC, mac_free> mac(EVP_MAC_fetch(nullptr, OSSL_MAC_NAME_HMAC, nullptr));
  if (!mac) return std::nullopt;
  std::unique_ptr<evp_mac_ctx_st, context_free> ctx(EVP_MAC_CTX_new(mac.get()));
  if (!ctx) return std::nullopt;
  // An array, as the parameter constructor takes a non-const pointer; the size 0 given there has
  // it measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) return std::nullopt;
  return hmac_sha256(std::move(ctx));
}

bool hmac_sha256::update(std::span<const unsigned char> bytes) {
  return ctx_ && EVP_MAC_update(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

bool hmac_sha256::update(const char* data, std::size_t n) {
  return update({reinterpret_cast<const unsigned char*>(data), n});
}

std::optional<sha256_digest> hmac_sha256::finish() {
  if (!ctx_) return std::nullopt;
  sha256_digest d{};
  std::size_t length = 0;
  const bool done = EVP_MAC_final(ctx_.get(), d.data(), &length, d.size()) == 1 && length == d.size();
  // Freed before the outcome is looked at, so a failed finish spends the object too.
  ctx_.reset();
  if (!done) return std::nullopt;
  return d;
}

std::optional<sha256_digest> hmac_sha256_of(std::span<const unsigned char> key,
                                            std::span<const unsigned char> bytes) {
  std::optional<hmac_sha256> mac = hmac_sha256::start(key);
  if (!mac || !mac->update(bytes)) return std::nullopt;
  return mac->finish();
}

}  // namespace fsrv::base
