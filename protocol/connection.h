#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/tls.h"
#include "base/unique_fd.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

// What reading a six-byte status reply brought.
enum class reply_kind { suc, err, other, lost };

struct reply {
  reply_kind kind = reply_kind::lost;
  char raw[token_size + 1] = {};  // the bytes read, NUL-terminated (at most six)
};

// One connection to the peer, and the only way bytes reach it or come from it: every
// send, receive and file send of both programs passes through here. It owns its socket
// and keeps the bytes that were read ahead of the current message (the rest of a
// receive after a stream's end marker), so that the next reader gets them first, wiping
// each as it is taken and the rest when it closes (one may be a password). A send
// that failed fails every later send too, so a caller may check once, at the end.
class connection {
 public:
  connection() = default;
  explicit connection(base::unique_fd fd) : fd_(std::move(fd)) {}
  connection(connection&&) noexcept = default;
  // The connection assigned over is closed first, as its destructor would.
  connection& operator=(connection&& other) noexcept;
  ~connection() { close(); }

  // The TLS handshake, as the server or as a client that expects the certificate to name
  // host, within limit_ms milliseconds (negative: no limit); from then on everything
  // crosses inside the session. A failed one gives its reason (base::tls_session).
  base::result<void> secure_as_server(ssl_ctx_st* ctx, int limit_ms);
  base::result<void> secure_as_client(ssl_ctx_st* ctx, const std::string& host, int limit_ms);
  // The TLS session everything crosses in, or nullptr on a plain connection.
  const base::tls_session* tls() const { return tls_ ? &*tls_ : nullptr; }
  // Whether file sends go from the page cache to the socket (plain, or kernel TLS).
  bool sends_files_directly() const { return !tls_ || tls_->kernel_sends(); }

  bool open() const { return fd_.valid(); }
  // Ends the connection; a TLS session says goodbye first.
  void close();

  // Receives at most max bytes, read-ahead bytes first. Returns the count, 0 when the
  // peer has closed, -1 on error with errno set by the failing receive.
  ssize_t receive(char* buf, std::size_t max);

  // As receive, but never waiting past deadline (nullopt: as long as it takes, the
  // socket's time limit aside): nullopt when it passed before a byte came. Over TLS only
  // bytes of data count: neither part of a record nor a record without data ends or
  // lengthens the wait.
  std::optional<ssize_t> receive_by(char* buf, std::size_t max,
                                    std::optional<std::chrono::steady_clock::time_point> deadline);

  // Puts bytes back so that the next receive returns them before anything new.
  void unread(const char* data, std::size_t n);
  // How many bytes read ahead wait to be taken by the next receives.
  std::size_t read_ahead() const { return pending_.size() - pending_at_; }

  // Moves up to max bytes from the socket into the pipe pipe_fd (its writing end) by
  // splice, never through user memory; the pipe must have room for them, or the call
  // waits for it. Returns as receive does, and as receive gives up once no byte came
  // within the socket's time limit (stalled()). Only on a plain connection whose
  // read-ahead is empty (those bytes come first, through receive): elsewhere -1 with
  // EINVAL, as for a socket the kernel cannot splice from.
  ssize_t receive_to_pipe(int pipe_fd, std::size_t max);

  // Sends all n bytes, never raising SIGPIPE. false when the peer is gone or this or an
  // earlier send failed (errno set).
  bool send_all(const void* data, std::size_t n);
  bool send_all(std::string_view bytes) { return send_all(bytes.data(), bytes.size()); }
  bool send_failed() const { return send_error_ != 0; }
  // errno of the send that failed first, 0 while none has.
  int send_error() const { return send_error_; }
  // The socket, to wait on together with other descriptors.
  int fd() const { return fd_.get(); }
  // A send or receive gave up because no byte moved within the socket's time limit
  // (base::set_io_timeout); it failed with ETIMEDOUT.
  bool stalled() const { return stalled_; }

  // Sends up to max bytes of file_fd from its offset, straight from the file where the
  // kernel can: the count, 0 at the end of the file, -1 with errno set; send_failed()
  // tells a failure of the connection from one of the file. EINVAL or ENOSYS before any
  // byte has moved: this file cannot be sent so, read and send it instead.
  ssize_t send_from_file(int file_fd, std::size_t max);

  // Reads exactly one status reply of six bytes, leaving what follows for the stream.
  reply read_reply();

 private:
  base::unique_fd fd_;
  std::optional<base::tls_session> tls_;
  std::vector<char> pending_;
  std::size_t pending_at_ = 0;  // pending_ before this offset has been taken
  int send_error_ = 0;
  bool stalled_ = false;

  bool has_pending() const { return pending_at_ < pending_.size(); }
  // Wipes the bytes not yet taken and empties the read-ahead.
  void wipe_pending();
  // Takes note of a failure of the socket: a time limit is reported as ETIMEDOUT.
  void note_failure();
  // Everything crosses in session from now on; a failed handshake leaves none.
  base::result<void> adopt(base::result<base::tls_session> session);
};

}  // namespace fsrv::protocol
