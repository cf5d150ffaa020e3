#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>

// SHA-256 through OpenSSL's EVP interface, which picks the machine's fastest code (the
// SHA extensions of x86 and ARM where the CPU has them). The library's types stay behind
// this header.
struct evp_md_ctx_st;

namespace fsrv::base {

inline constexpr std::size_t sha256_size = 32;
using sha256_digest = std::array<unsigned char, sha256_size>;

// A digest being computed: bytes are folded in with update, in as many pieces as they
// come, and finish gives the digest of all of them. Owns its EVP_MD_CTX.
class sha256 {
 public:
  // A fresh digest; nullopt when OpenSSL cannot give one (out of memory, or a provider
  // configuration without SHA-256).
  static std::optional<sha256> start();

  sha256(sha256&&) noexcept = default;
  sha256& operator=(sha256&&) noexcept = default;
  sha256(const sha256&) = delete;
  sha256& operator=(const sha256&) = delete;
  ~sha256() = default;

  // false when OpenSSL refuses the bytes (it does not, for a started digest); the digest
  // is then of no use.
  bool update(std::span<const unsigned char> bytes);
  bool update(const char* data, std::size_t n);
  // The digest of every byte folded in; the object is spent afterwards (nullopt from a
  // second call, or when OpenSSL fails).
  std::optional<sha256_digest> finish();

 private:
  struct context_free {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  explicit sha256(std::unique_ptr<evp_md_ctx_st, context_free> ctx) : ctx_(std::move(ctx)) {}

  std::unique_ptr<evp_md_ctx_st, context_free> ctx_;
};

// The digest of one piece of memory at once.
std::optional<sha256_digest> sha256_of(std::span<const unsigned char> bytes);

// Lower-case hex, 64 characters: for messages and tests.
std::array<char, 2 * sha256_size + 1> hex(const sha256_digest& d);

}  // namespace fsrv::base
