#include "protocol/connection.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/io.h"

namespace fsrv::protocol {

namespace {

// Errors of sendfile that belong to the socket side; anything else is the file's.
bool is_socket_error(int err) {
  return err == EPIPE || err == ECONNRESET || err == ENOTCONN || err == ETIMEDOUT ||
         err == EHOSTUNREACH || err == ENETUNREACH || err == EBADF;
}

}  // namespace

connection& connection::operator=(connection&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::move(other.fd_);
    tls_ = std::move(other.tls_);
    other.tls_.reset();
    pending_ = std::move(other.pending_);
    pending_at_ = std::exchange(other.pending_at_, 0);
    send_error_ = other.send_error_;
    stalled_ = other.stalled_;
  }
  return *this;
}

// The read-ahead may hold a password (a 'p' request that came in one receive with the
// 'u' before it), so no byte of it outlives its place in the read-ahead: bytes are wiped
// as they are taken, and the rest when the connection closes. Outside the bytes not yet
// taken, the read-ahead's storage is all zeros.
void connection::wipe_pending() {
  if (has_pending()) explicit_bzero(pending_.data() + pending_at_, pending_.size() - pending_at_);
  pending_.clear();
  pending_at_ = 0;
}

ssize_t connection::receive(char* buf, std::size_t max) {
  if (has_pending()) {
    const std::size_t n = std::min(max, pending_.size() - pending_at_);
    std::memcpy(buf, pending_.data() + pending_at_, n);
    explicit_bzero(pending_.data() + pending_at_, n);
    pending_at_ += n;
    if (pending_at_ == pending_.size()) {
      pending_.clear();
      pending_at_ = 0;
    }
    return static_cast<ssize_t>(n);
  }
  const ssize_t n = tls_ ? tls_->read(buf, max) : base::recv_some(fd_.get(), buf, max);
  if (n < 0) note_failure();
  return n;
}

ssize_t connection::receive_to_pipe(int pipe_fd, std::size_t max) {
  if (tls_ || has_pending()) {
    errno = EINVAL;
    return -1;
  }
  // A splice from a TCP or Unix socket waits for data under the socket's receive time
  // limit as recv does, and fails with EAGAIN when it passes.
  const ssize_t n = base::splice_some(fd_.get(), pipe_fd, max);
  if (n < 0) note_failure();
  return n;
}

base::result<void> connection::secure_as_server(ssl_ctx_st* ctx, int limit_ms) {
  return adopt(base::tls_session::accept(ctx, fd_.get(), limit_ms));
}

base::result<void> connection::secure_as_client(ssl_ctx_st* ctx, const std::string& host,
                                                int limit_ms) {
  return adopt(base::tls_session::connect(ctx, fd_.get(), host, limit_ms));
}

base::result<void> connection::adopt(base::result<base::tls_session> session) {
  tls_.reset();
  if (!session) return session.failure();
  tls_.emplace(std::move(*session));
  return {};
}

void connection::close() {
  if (tls_ && fd_ && send_error_ == 0) tls_->shut_down();
  tls_.reset();
  fd_.reset();
  wipe_pending();
}

std::optional<ssize_t> connection::receive_by(
    char* buf, std::size_t max, std::optional<std::chrono::steady_clock::time_point> deadline) {
  // Without a deadline too, the wait for data is poll's: the socket's own time limit is
  // for streams, and would cut a session that no limit bounds.
  if (has_pending()) return receive(buf, max);
  if (tls_) return tls_->read_by(buf, max, deadline);
  const int ready = base::wait_ready(fd_.get(), POLLIN, deadline);
  if (ready == 0) return std::nullopt;
  if (ready < 0) return -1;
  return receive(buf, max);
}

void connection::note_failure() {
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    stalled_ = true;
    errno = ETIMEDOUT;
  }
}

void connection::unread(const char* data, std::size_t n) {
  // Bytes taken from the read-ahead and put back go where they were, in place: a reader
  // that takes a request at a time from a long read-ahead never moves the rest.
  // Wherever they go, no copy is left behind: storage the bytes leave is wiped, and
  // storage given up for a larger one is wiped first.
  if (n == 0) return;
  if (n <= pending_at_) {
    pending_at_ -= n;
    std::memcpy(pending_.data() + pending_at_, data, n);
    return;
  }
  if (!has_pending() && n <= pending_.capacity()) {
    pending_.assign(data, data + n);  // in the zeros of what was taken before
    pending_at_ = 0;
    return;
  }
  std::vector<char> joined;
  joined.reserve(n + pending_.size() - pending_at_);
  joined.insert(joined.end(), data, data + n);
  joined.insert(joined.end(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_),
                pending_.end());
  wipe_pending();
  pending_.swap(joined);
}

bool connection::send_all(const void* data, std::size_t n) {
  if (send_error_ != 0) {
    errno = send_error_;
    return false;
  }
  if (tls_ ? tls_->write_all(data, n) : base::send_all(fd_.get(), data, n)) return true;
  note_failure();
  send_error_ = errno;
  return false;
}

ssize_t connection::send_from_file(int file_fd, std::size_t max) {
  if (send_error_ != 0) {
    errno = send_error_;
    return -1;
  }
  const ssize_t n =
      tls_ ? tls_->send_file(file_fd, max) : base::sendfile_some(fd_.get(), file_fd, max);
  if (n >= 0) return n;
  note_failure();
  if (is_socket_error(errno)) send_error_ = errno;
  return -1;
}

reply connection::read_reply() {
  reply r;
  std::size_t got = 0;
  while (got < token_size) {
    const ssize_t n = receive(r.raw + got, token_size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  r.raw[got] = '\0';
  if (got < token_size) {
    r.kind = reply_kind::lost;
    return r;
  }
  const std::string_view bytes(r.raw, token_size);
  r.kind = bytes == token_suc ? reply_kind::suc
           : bytes == token_err ? reply_kind::err
                                : reply_kind::other;
  return r;
}

}  // namespace fsrv::protocol
