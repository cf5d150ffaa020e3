#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// TLS over a connected socket, through OpenSSL: the contexts of either side and one
// session's reads, writes and file sends. The library's types stay behind this header.
struct ssl_st;
struct ssl_ctx_st;

namespace fsrv::base {

struct tls_context_deleter {
  void operator()(ssl_ctx_st* ctx) const;
};
using tls_context = std::unique_ptr<ssl_ctx_st, tls_context_deleter>;

// What a context could not be made of: the certificate file, the key file, or the two
// together (a key that does not match the certificate).
enum class tls_part { certificate, key, pair, library };

// Why a context could not be made: the part, and the library's reason.
using tls_context_error = classified_error<tls_part>;

// The server's side: the PEM certificate chain and its PEM private key, read once here.
// TLS 1.2 at least, the library's default secure ciphers, kernel TLS where the kernel
// offers it.
result<tls_context, tls_context_error> make_server_tls(const std::string& cert_path,
                                                       const std::string& key_path);

// The client's side: the server's certificate must chain to the system's trust store, or
// with ca_file to the certificates in that file only.
result<tls_context, tls_context_error> make_client_tls(const std::optional<std::string>& ca_file);

// The reasons (error::reason) of a handshake that got no answer within its limit, and of one whose peer
// closed the connection in the middle.
inline constexpr const char* tls_no_answer = "no answer in time";
inline constexpr const char* tls_peer_closed = "the peer closed the connection";
// How the reasons of a certificate the client does not accept begin.
inline constexpr std::string_view tls_not_trusted = "certificate not trusted";
inline constexpr std::string_view tls_name_mismatch = "name mismatch";

// One TLS session over a socket it does not own.
class tls_session {
 public:
  tls_session() = default;
  tls_session(tls_session&& other) noexcept;
  tls_session& operator=(tls_session&& other) noexcept;
  tls_session(const tls_session&) = delete;
  tls_session& operator=(const tls_session&) = delete;
  ~tls_session();

  // The handshake on the connected socket fd, within limit_ms milliseconds (negative: no
  // limit). The client side checks that the certificate names host: an IPv4 or IPv6
  // address (see parse_ip) against the certificate's IP addresses, anything else as a
  // host name against its DNS names. A failed one gives its reason in words.
  static result<tls_session> accept(ssl_ctx_st* ctx, int fd, int limit_ms);
  static result<tls_session> connect(ssl_ctx_st* ctx, int fd, const std::string& host,
                                     int limit_ms);

  // As recv(2) and send(2) on the socket: the count, 0 when the peer has closed, -1 with
  // errno set (EAGAIN when the socket's time limit passed).
  ssize_t read(void* buf, std::size_t n);
  // As read, on the socket made non-blocking for the call (its time limit does not
  // count), and never waiting past deadline (nullopt: as long as it takes): nullopt when it
  // passed before any data came. Part of a record, or a record without data (a key
  // update, say), is no data: the wait goes on to the same deadline.
  std::optional<ssize_t> read_by(void* buf, std::size_t n,
                                 std::optional<std::chrono::steady_clock::time_point> deadline);
  bool write_all(const void* data, std::size_t n);

  // Sends up to max bytes of file_fd from its offset through kernel TLS: the count, -1
  // with errno set; EINVAL when the kernel does not encrypt for this session (the caller
  // then reads and writes the content itself).
  ssize_t send_file(int file_fd, std::size_t max);
  // Whether the kernel encrypts what this session sends (file sends go straight from the
  // page cache).
  bool kernel_sends() const;

  // The protocol version agreed on, "TLSv1.3" for one.
  const char* version() const;

  // Says goodbye (close_notify), so that the peer can tell the end from a cut.
  void shut_down();

 private:
  explicit tls_session(ssl_st* ssl) : ssl_(ssl) {}
  ssl_st* ssl_ = nullptr;
};

}  // namespace fsrv::base
