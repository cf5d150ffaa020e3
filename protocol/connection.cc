#include "protocol/connection.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "protocol/tokens.h"

ssize_t connection::receive(char* buf, std::size_t max) {
  if (!pending_.empty()) {
    const std::size_t n = std::min(max, pending_.size());
    std::memcpy(buf, pending_.data(), n);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<ssize_t>(n);
  }
  for (;;) {
    const ssize_t n = ::recv(fd_.get(), buf, max, 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void connection::unread(const char* data, std::size_t n) {
  pending_.insert(pending_.begin(), data, data + n);
}

bool connection::send_all(const void* data, std::size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t sent = ::send(fd_.get(), p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

reply_kind connection::read_reply(char (&raw)[7]) {
  std::size_t got = 0;
  while (got < token_size) {
    const ssize_t n = receive(raw + got, token_size - got);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  raw[got] = '\0';
  if (got < token_size) return reply_kind::lost;
  const std::string_view reply(raw, token_size);
  if (reply == token_suc) return reply_kind::suc;
  if (reply == token_err) return reply_kind::err;
  return reply_kind::other;
}
