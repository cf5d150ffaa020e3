#include "base/tls.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <utility>

namespace fsrv::base {

namespace {

// The reason of the library's last error, or what_else when it recorded none. A failed
// system call it records is told by its errno; a reset or a close by the peer is
// tls_peer_closed.
std::string library_reason(const char* what_else) {
  const unsigned long error = ERR_peek_last_error();
  ERR_clear_error();
  if (error == 0) return what_else;
  if (ERR_SYSTEM_ERROR(error)) {
    const int code = ERR_GET_REASON(error);
    if (code == ECONNRESET || code == EPIPE) return tls_peer_closed;
    return std::strerror(code);
  }
  const char* reason = ERR_reason_error_string(error);
  return reason ? reason : what_else;
}

tls_context_result context_failure(tls_part part, std::string reason) {
  tls_context_result r;
  r.failed_part = part;
  r.failure = std::move(reason);
  return r;
}

// The shared part of both sides' contexts.
tls_context new_context(const SSL_METHOD* method) {
  tls_context ctx(SSL_CTX_new(method));
  if (!ctx) return ctx;
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A peer that vanishes without a goodbye is a lost connection like any other: the
  // protocol's end markers tell a whole stream from a cut one.
  SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  return ctx;
}

// Why a client's handshake failed, in the words a user understands.
std::string verify_failure(long result, const std::string& host) {
  switch (result) {
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return std::string(tls_name_mismatch) + ": the certificate does not name " + host;
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return std::string(tls_not_trusted) + ": it has expired";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return std::string(tls_not_trusted) + ": it is not valid yet";
    default:
      return std::string(tls_not_trusted) + ": " + X509_verify_cert_error_string(result);
  }
}

// Runs one side's handshake on a non-blocking socket, waiting with poll up to the limit.
bool drive_handshake(SSL* ssl, int fd, bool client, int limit_ms, std::string& reason) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    reason = "fcntl failed";
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
  bool done = false;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = client ? SSL_connect(ssl) : SSL_accept(ssl);
    if (r == 1) {
      done = true;
      break;
    }
    const int error = SSL_get_error(ssl, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      int wait_ms = -1;
      if (limit_ms >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        wait_ms = static_cast<int>(std::max<long long>(left.count(), 0));
      }
      pollfd p{fd, static_cast<short>(error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
      const int n = ::poll(&p, 1, wait_ms);
      if (n > 0 || (n < 0 && errno == EINTR)) continue;
      reason = n == 0 ? tls_no_answer : "poll failed";
      break;
    }
    // A peer that closes the connection: an end of the stream (which the library reports
    // as a clean end, being told to take an end without goodbye as one), or a reset.
    if (error == SSL_ERROR_ZERO_RETURN) {
      reason = tls_peer_closed;
      break;
    }
    if ((error == SSL_ERROR_SYSCALL || error == SSL_ERROR_SSL) && ERR_peek_last_error() == 0) {
      reason = errno == 0 || errno == ECONNRESET || errno == EPIPE ? tls_peer_closed
                                                                    : std::strerror(errno);
      break;
    }
    reason = library_reason("the handshake failed");
    break;
  }
  ::fcntl(fd, F_SETFL, flags);
  return done;
}

}  // namespace

void tls_context_deleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

tls_context_result make_server_tls(const std::string& cert_path, const std::string& key_path) {
  tls_context ctx = new_context(TLS_server_method());
  if (!ctx) return context_failure(tls_part::library, library_reason("no TLS context"));
  // Files go from the kernel's page cache to the socket where the kernel encrypts.
  SSL_CTX_set_options(ctx.get(), SSL_OP_ENABLE_KTLS);
  // A record is decrypted in the library's own buffer, where its plaintext (a password)
  // would stay until the next record overwrote it: wiped once it has been read.
  SSL_CTX_set_options(ctx.get(), SSL_OP_CLEANSE_PLAINTEXT);
  // No client resumes sessions; a ticket it never reads would only make its close a reset.
  SSL_CTX_set_num_tickets(ctx.get(), 0);
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert_path.c_str()) != 1)
    return context_failure(tls_part::certificate, library_reason("cannot be used"));
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    // The library checks the key against the certificate as it loads it.
    const bool mismatch = ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    return context_failure(mismatch ? tls_part::pair : tls_part::key,
                           library_reason("cannot be used"));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1)
    return context_failure(tls_part::pair, library_reason("the key does not match"));
  tls_context_result r;
  r.ctx = std::move(ctx);
  return r;
}

tls_context_result make_client_tls(const std::optional<std::string>& ca_file) {
  tls_context ctx = new_context(TLS_client_method());
  if (!ctx) return context_failure(tls_part::library, library_reason("no TLS context"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = ca_file ? SSL_CTX_load_verify_file(ctx.get(), ca_file->c_str())
                             : SSL_CTX_set_default_verify_paths(ctx.get());
  if (loaded != 1)
    return context_failure(tls_part::certificate, library_reason("cannot be read"));
  tls_context_result r;
  r.ctx = std::move(ctx);
  return r;
}

tls_session::tls_session(tls_session&& other) noexcept : ssl_(std::exchange(other.ssl_, nullptr)) {}

tls_session& tls_session::operator=(tls_session&& other) noexcept {
  if (this != &other) {
    SSL_free(ssl_);
    ssl_ = std::exchange(other.ssl_, nullptr);
  }
  return *this;
}

tls_session::~tls_session() { SSL_free(ssl_); }

std::optional<tls_session> tls_session::accept(ssl_ctx_st* ctx, int fd, int limit_ms,
                                               std::string& reason) {
  tls_session s(SSL_new(ctx));
  if (!s.ssl_ || SSL_set_fd(s.ssl_, fd) != 1) {
    reason = library_reason("no TLS session");
    return std::nullopt;
  }
  if (!drive_handshake(s.ssl_, fd, false, limit_ms, reason)) return std::nullopt;
  return s;
}

std::optional<tls_session> tls_session::connect(ssl_ctx_st* ctx, int fd, const std::string& host,
                                                int limit_ms, std::string& reason) {
  tls_session s(SSL_new(ctx));
  if (!s.ssl_ || SSL_set_fd(s.ssl_, fd) != 1 ||
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s.ssl_), host.c_str()) != 1) {
    reason = library_reason("no TLS session");
    return std::nullopt;
  }
  if (!drive_handshake(s.ssl_, fd, true, limit_ms, reason)) {
    const long verified = SSL_get_verify_result(s.ssl_);
    if (verified != X509_V_OK) reason = verify_failure(verified, host);
    return std::nullopt;
  }
  return s;
}

ssize_t tls_session::read(void* buf, std::size_t n) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ssl_, buf, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (r > 0) return r;
    const int error = SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // A signal cut the wait short; otherwise the socket's time limit passed.
      if (errno == EINTR) continue;
      errno = EAGAIN;
      return -1;
    }
    if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
      if (errno == 0) return 0;
      return -1;
    }
    ERR_clear_error();
    errno = EPROTO;
    return -1;
  }
}

bool tls_session::write_all(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ERR_clear_error();
    errno = 0;
    const int w = SSL_write(ssl_, p, static_cast<int>(std::min<std::size_t>(n, INT_MAX)));
    if (w > 0) {
      p += w;
      n -= static_cast<std::size_t>(w);
      continue;
    }
    const int error = SSL_get_error(ssl_, w);
    // A signal cut the wait short: the same write again, as the library asks.
    if ((error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) && errno == EINTR)
      continue;
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE)
      errno = EAGAIN;
    else if (error != SSL_ERROR_SYSCALL || ERR_peek_last_error() != 0 || errno == 0)
      errno = EPIPE;
    ERR_clear_error();
    return false;
  }
  return true;
}

bool tls_session::has_buffered_input() const { return SSL_pending(ssl_) > 0; }

bool tls_session::kernel_sends() const { return BIO_get_ktls_send(SSL_get_wbio(ssl_)) > 0; }

ssize_t tls_session::send_file(int file_fd, std::size_t max) {
  if (!kernel_sends()) {
    errno = EINVAL;
    return -1;
  }
  const off_t at = ::lseek(file_fd, 0, SEEK_CUR);
  if (at < 0) return -1;
  ossl_ssize_t n = -1;
  do {
    ERR_clear_error();
    errno = 0;
    n = SSL_sendfile(ssl_, file_fd, at, max, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ERR_clear_error();
    if (errno == 0) errno = EPIPE;
    return -1;
  }
  if (n > 0 && ::lseek(file_fd, at + n, SEEK_SET) < 0) return -1;
  return n;
}

const char* tls_session::version() const { return SSL_get_version(ssl_); }

void tls_session::shut_down() {
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

}  // namespace fsrv::base
