#include "base/net.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace fsrv::base {

std::optional<in_addr> parse_ipv4(const char* text) {
  in_addr host{};
  if (::inet_pton(AF_INET, text, &host) != 1) return std::nullopt;
  return host;
}

sockaddr_in ipv4_address(in_addr host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = host;
  return address;
}

sockaddr_in ipv4_loopback(std::uint16_t port) {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  return ipv4_address(loopback, port);
}

std::string ipv4_text(in_addr host) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &host, text, sizeof text);
  return text;
}

socket_result tcp_socket() {
  socket_result r;
  r.fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!r.fd) r.failure = {"socket", errno};
  return r;
}

socket_result listen_ipv4(std::uint16_t port, int backlog) {
  socket_result r = tcp_socket();
  if (!r.fd) return r;
  const int on = 1;
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  const sockaddr_in address = ipv4_address(any, port);
  const char* failed = nullptr;
  if (::setsockopt(r.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    failed = "setsockopt";
  else if (::bind(r.fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    failed = "bind";
  else if (::listen(r.fd.get(), backlog) != 0)
    failed = "listen";
  if (failed) {
    r.failure = {failed, errno};
    r.fd.reset();
  }
  return r;
}

namespace {

// Waits for a connect in progress on fd to end, at most limit_ms milliseconds: 0 once it
// is made, otherwise its errno (ETIMEDOUT when the limit passed).
int finish_connect(int fd, int limit_ms) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    pollfd p{fd, POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (n == 0) return ETIMEDOUT;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

bool connect_ipv4(int fd, const sockaddr_in& address, int limit_ms) {
  const auto* to = reinterpret_cast<const sockaddr*>(&address);
  if (limit_ms < 0) return ::connect(fd, to, sizeof address) == 0;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  int error = ::connect(fd, to, sizeof address) == 0 ? 0 : errno;
  if (error == EINPROGRESS) error = finish_connect(fd, limit_ms);
  // The socket's blocking mode comes back whatever happened; the connect's errno counts.
  ::fcntl(fd, F_SETFL, flags);
  errno = error;
  return error == 0;
}

namespace {

// Errors of the listening socket itself, after which accepting cannot go on.
bool breaks_listener(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP ||
         error == EFAULT;
}

bool is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

accept_result accept_connection(int listener) {
  accept_result r;
  socklen_t peer_size = sizeof r.peer;
  r.fd.reset(::accept4(listener, reinterpret_cast<sockaddr*>(&r.peer), &peer_size, SOCK_CLOEXEC));
  if (r.fd) {
    r.status = accept_status::connection;
    return r;
  }
  r.error = errno;
  if (breaks_listener(r.error))
    r.status = accept_status::listener_broken;
  else if (is_shortage(r.error))
    r.status = accept_status::shortage;
  else
    r.status = accept_status::connection_failed;
  return r;
}

std::optional<sys_error> tune_connection(int fd) {
  struct option {
    int level;
    int name;
    int value;
  };
  constexpr option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1}, {IPPROTO_TCP, TCP_KEEPIDLE, 60},
      {IPPROTO_TCP, TCP_KEEPINTVL, 10}, {IPPROTO_TCP, TCP_KEEPCNT, 6},
      {IPPROTO_TCP, TCP_NODELAY, 1},
  };
  for (const option& o : options)
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0)
      return sys_error{"setsockopt", errno};
  return std::nullopt;
}

std::optional<sys_error> set_io_timeout(int fd, unsigned seconds) {
  const timeval limit{static_cast<time_t>(seconds), 0};
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO})
    if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0)
      return sys_error{"setsockopt", errno};
  return std::nullopt;
}

}  // namespace fsrv::base
