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

#include "base/io.h"
#include "base/net.h"

namespace fsrv::base {

namespace {

// The reason of the library's errors, or what_else when it recorded none; the queue is
// emptied. Its first entry is the cause; those after it only say which layer passed it
// on ("system lib", "PEM lib"). A failed system call is told by its errno (a missing
// file: "No such file or directory"); a reset or a close by the peer is tls_peer_closed.
std::string library_reason(const char* what_else) {
  const unsigned long first = ERR_get_error();
  ERR_clear_error();
  if (first == 0) return what_else;
  if (ERR_SYSTEM_ERROR(first)) {
    const int code = ERR_GET_REASON(first);
    if (code == ECONNRESET || code == EPIPE) return tls_peer_closed;
    return std::strerror(code);
  }
  const char* reason = ERR_reason_error_string(first);
  return reason ? reason : what_else;
}

tls_context_error context_failure(tls_part part, std::string reason) {
  return {part, failed_because(std::move(reason))};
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

// Has the client's side check that the certificate names host: as an IP address (IP
// SAN) when host is one, otherwise as a DNS name (DNS SAN, no partial wildcards), which
// the hello names too (SNI), so that a server of many names can pick the certificate.
bool expect_name(ssl_st* ssl, const std::string& host) {
  if (parse_ip(host.c_str())) {
    // The zone of a link-local address is no part of what a certificate names.
    const std::string bare = host.substr(0, host.find('%'));
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), bare.c_str()) == 1;
  }
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

using steady = std::chrono::steady_clock;

// What one call of the library came to on a non-blocking socket.
struct driven {
  int result = 0;              // the call's last return
  int error = SSL_ERROR_NONE;  // SSL_get_error of it, when it did not succeed
  int saved_errno = 0;         // errno right after it, or of the socket's failure
  bool timed_out = false;      // the deadline passed while the library waited
  const char* failure = nullptr;  // the socket could not be made non-blocking or polled
};

// Runs call (SSL_accept, SSL_connect, SSL_read) on fd made non-blocking for it, waiting
// with poll for what the library asks (more of a record, or room for what it must send
// itself) until deadline at the latest (nullopt: as long as it takes), and calls again
// until it does more than wait. The socket's own flags come back after it.
template <typename Call>
driven drive(SSL* ssl, int fd, std::optional<steady::time_point> deadline, Call call) {
  driven d;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
    d.saved_errno = errno;
    d.failure = "fcntl failed";
    return d;
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    d.result = call();
    d.saved_errno = errno;
    if (d.result > 0) break;
    d.error = SSL_get_error(ssl, d.result);
    if (d.error != SSL_ERROR_WANT_READ && d.error != SSL_ERROR_WANT_WRITE) break;
    const int ready =
        base::wait_ready(fd, d.error == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline);
    if (ready > 0) continue;
    if (ready == 0) {
      d.timed_out = true;
    } else {
      d.saved_errno = errno;
      d.failure = "poll failed";
    }
    break;
  }
  ::fcntl(fd, F_SETFL, flags);
  return d;
}

std::optional<steady::time_point> deadline_in(int limit_ms) {
  if (limit_ms < 0) return std::nullopt;
  return steady::now() + std::chrono::milliseconds(limit_ms);
}

// Why one side's handshake failed, as drive left it.
std::string handshake_reason(const driven& d) {
  if (d.failure) return d.failure;
  if (d.timed_out) return tls_no_answer;
  // A peer that closes the connection: an end of the stream (which the library reports
  // as a clean end, being told to take an end without goodbye as one), or a reset.
  if (d.error == SSL_ERROR_ZERO_RETURN) return tls_peer_closed;
  if ((d.error == SSL_ERROR_SYSCALL || d.error == SSL_ERROR_SSL) && ERR_peek_last_error() == 0) {
    const int e = d.saved_errno;
    return e == 0 || e == ECONNRESET || e == EPIPE ? tls_peer_closed : std::strerror(e);
  }
  return library_reason("the handshake failed");
}

// Runs one side's handshake within the limit.
result<void> drive_handshake(SSL* ssl, int fd, bool client, int limit_ms) {
  const driven d = drive(ssl, fd, deadline_in(limit_ms),
                         [&] { return client ? SSL_connect(ssl) : SSL_accept(ssl); });
  if (d.result == 1) return {};
  return failed_because(handshake_reason(d));
}

// What a read that did not hand over data comes to, as recv(2) would say it: 0 at the end,
// -1 with errno set.
ssize_t read_end(int error, int saved_errno) {
  if (error == SSL_ERROR_ZERO_RETURN) return 0;
  if (error == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    if (saved_errno == 0) return 0;
    errno = saved_errno;
    return -1;
  }
  ERR_clear_error();
  errno = EPROTO;
  return -1;
}

int read_size(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

void tls_context_deleter::operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }

result<tls_context, tls_context_error> make_server_tls(const std::string& cert_path,
                                                       const std::string& key_path) {
  tls_context ctx = new_context(TLS_server_method());
  if (!ctx) return context_failure(tls_part::library, library_reason("no TLS context"));
  // Files go from the kernel's page cache to the socket where the kernel encrypts. A
  // TLS 1.2 peer may not renegotiate: each handshake costs the server far more than the
  // peer, and none of our clients asks for one.
  SSL_CTX_set_options(ctx.get(), SSL_OP_ENABLE_KTLS | SSL_OP_NO_RENEGOTIATION);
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
  return ctx;
}

result<tls_context, tls_context_error> make_client_tls(const std::optional<std::string>& ca_file) {
  tls_context ctx = new_context(TLS_client_method());
  if (!ctx) return context_failure(tls_part::library, library_reason("no TLS context"));
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const int loaded = ca_file ? SSL_CTX_load_verify_file(ctx.get(), ca_file->c_str())
                             : SSL_CTX_set_default_verify_paths(ctx.get());
  if (loaded != 1)
    return context_failure(tls_part::certificate, library_reason("cannot be read"));
  return ctx;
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

result<tls_session> tls_session::accept(ssl_ctx_st* ctx, int fd, int limit_ms) {
  tls_session s(SSL_new(ctx));
  if (!s.ssl_ || SSL_set_fd(s.ssl_, fd) != 1) return failed_because(library_reason("no TLS session"));
  if (result<void> done = drive_handshake(s.ssl_, fd, false, limit_ms); !done) return done.failure();
  return s;
}

result<tls_session> tls_session::connect(ssl_ctx_st* ctx, int fd, const std::string& host,
                                         int limit_ms) {
  tls_session s(SSL_new(ctx));
  if (!s.ssl_ || SSL_set_fd(s.ssl_, fd) != 1 || !expect_name(s.ssl_, host))
    return failed_because(library_reason("no TLS session"));
  if (result<void> done = drive_handshake(s.ssl_, fd, true, limit_ms); !done) {
    const long verified = SSL_get_verify_result(s.ssl_);
    if (verified != X509_V_OK) return failed_because(verify_failure(verified, host));
    return done.failure();
  }
  return s;
}

ssize_t tls_session::read(void* buf, std::size_t n) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_read(ssl_, buf, read_size(n));
    if (r > 0) return r;
    const int error = SSL_get_error(ssl_, r);
    if (error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE) {
      // A signal cut the wait short; otherwise the socket's time limit passed.
      if (errno == EINTR) continue;
      errno = EAGAIN;
      return -1;
    }
    return read_end(error, errno);
  }
}

std::optional<ssize_t> tls_session::read_by(
    void* buf, std::size_t n, std::optional<std::chrono::steady_clock::time_point> deadline) {
  const driven d = drive(ssl_, SSL_get_fd(ssl_), deadline,
                         [&] { return SSL_read(ssl_, buf, read_size(n)); });
  if (d.result > 0) return d.result;
  if (d.timed_out) return std::nullopt;
  if (d.failure) {
    errno = d.saved_errno;
    return -1;
  }
  return read_end(d.error, d.saved_errno);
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
