#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include "base/sha256.h"

// HMAC-SHA-256 through OpenSSL's EVP_MAC interface, for the secrets that sign or key what
// a server hands out (session cookies, fingerprints of password-file lines). The library's
// types stay behind this header.
struct evp_mac_ctx_st;

namespace fsrv::base {

// A MAC being computed: bytes folded in with update, in as many pieces as they come;
// finish gives the MAC of all of them. Owns its EVP_MAC_CTX, whose copy of the key
// OpenSSL wipes when it is freed.
class hmac_sha256 {
 public:
  // A fresh MAC under key; nullopt when OpenSSL cannot give one (out of memory, or a
  // provider configuration without HMAC or SHA-256).
  static std::optional<hmac_sha256> start(std::span<const unsigned char> key);

  hmac_sha256(hmac_sha256&&) noexcept = default;
  hmac_sha256& operator=(hmac_sha256&&) noexcept = default;
  hmac_sha256(const hmac_sha256&) = delete;
  hmac_sha256& operator=(const hmac_sha256&) = delete;
  ~hmac_sha256() = default;

  // false when OpenSSL refuses the bytes; the MAC is then of no use.
  bool update(std::span<const unsigned char> bytes);
  bool update(const char* data, std::size_t n);
  // The MAC of every byte folded in; the object is spent afterwards (nullopt from a
  // second call, or when OpenSSL fails).
  std::optional<sha256_digest> finish();

 private:
  struct context_free {
    void operator()(evp_mac_ctx_st* ctx) const;
  };
  explicit hmac_sha256(std::unique_ptr<evp_mac_ctx_st, context_free> ctx) : ctx_(std::move(ctx)) {}

  std::unique_ptr<evp_mac_ctx_st, context_free> ctx_;
};

// The MAC of one piece of memory at once.
std::optional<sha256_digest> hmac_sha256_of(std::span<const unsigned char> key,
                                            std::span<const unsigned char> bytes);

}  // namespace fsrv::base
