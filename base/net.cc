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

result<unique_fd> tcp_socket() {
  unique_fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed_call("socket", errno);
  return fd;
}

result<unique_fd, listen_error> listen_ipv4(std::uint16_t port, int backlog) {
  result<unique_fd> made = tcp_socket();
  if (!made) return listen_error{listen_stage::socket, made.failure()};
  const int fd = made->get();
  const int on = 1;
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  const sockaddr_in address = ipv4_address(any, port);
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
    return listen_error{listen_stage::option, failed_call("setsockopt", errno)};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    return listen_error{listen_stage::bind, failed_call("bind", errno)};
  if (::listen(fd, backlog) != 0)
    return listen_error{listen_stage::listen, failed_call("listen", errno)};
  return std::move(*made);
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

result<void> connect_ipv4(int fd, const sockaddr_in& address, int limit_ms) {
  const auto* to = reinterpret_cast<const sockaddr*>(&address);
  if (limit_ms < 0) {
    if (::connect(fd, to, sizeof address) != 0) return failed_call("connect", errno);
    return {};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed_call("fcntl", errno);
  int code = ::connect(fd, to, sizeof address) == 0 ? 0 : errno;
  if (code == EINPROGRESS) code = finish_connect(fd, limit_ms);
  // The socket's blocking mode comes back whatever happened; the connect's errno counts.
  ::fcntl(fd, F_SETFL, flags);
  if (code != 0) return failed_call("connect", code);
  return {};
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

result<accepted_connection, accept_error> accept_connection(int listener) {
  accepted_connection c;
  socklen_t peer_size = sizeof c.peer;
  c.fd.reset(::accept4(listener, reinterpret_cast<sockaddr*>(&c.peer), &peer_size, SOCK_CLOEXEC));
  if (c.fd) return c;
  const int code = errno;
  const accept_failure kind = breaks_listener(code) ? accept_failure::listener_broken
                              : is_shortage(code)   ? accept_failure::shortage
                                                    : accept_failure::connection_failed;
  return accept_error{kind, failed_call("accept", code)};
}

result<void> tune_connection(int fd) {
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
      return failed_call("setsockopt", errno);
  return {};
}

result<void> set_io_timeout(int fd, unsigned seconds) {
  const timeval limit{static_cast<time_t>(seconds), 0};
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO})
    if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0)
      return failed_call("setsockopt", errno);
  return {};
}

result<void> set_send_timeout(int fd, std::chrono::microseconds limit) {
  const timeval t{static_cast<time_t>(limit.count() / 1'000'000),
                  static_cast<suseconds_t>(limit.count() % 1'000'000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) != 0)
    return failed_call("setsockopt", errno);
  return {};
}

}  // namespace fsrv::base
