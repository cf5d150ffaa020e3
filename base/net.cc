/*
 * Turns text and names into socket addresses and takes TCP sockets through creating, listening,
 * accepting, connecting and tuning. Addresses of both families travel in one socket_address, whose
 * storage is read as IPv4 or IPv6 by its family field. The socket steps give back a result whose
 * error names the failed call with its errno, read before another call can change it. A new
 * descriptor stays in its unique_fd until it is handed to the caller.
 */
#include "base/net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>

namespace fsrv::base {

std::optional<in_addr> parse_ipv4(const char* text) {
  in_addr host{};
  // inet_pton gives 1 for a well-formed address and 0 for bad text, so the test is for 1 and not
  // for non-zero.
  if (::inet_pton(AF_INET, text, &host) != 1) return std::nullopt;
  return host;
}

sockaddr_in ipv4_address(in_addr host, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Ports are in host order in this interface and in network order in the structure: 8080 (0x1f90)
  // is stored as the bytes 1f 90.
  address.sin_port = htons(port);
  address.sin_addr = host;
  return address;
}

sockaddr_in ipv4_loopback(std::uint16_t port) {
  in_addr loopback{};
  loopback.s_addr = htonl(INADDR_LOOPBACK);
  return ipv4_address(loopback, port);
}

namespace {

// sockaddr_storage is large and aligned enough for either family. These views check nothing, so
// the caller looks at the family first.
const sockaddr_in& as_ipv4(const socket_address& address) {
  return *reinterpret_cast<const sockaddr_in*>(&address.storage);
}
sockaddr_in& as_ipv4(socket_address& address) {
  return *reinterpret_cast<sockaddr_in*>(&address.storage);
}
const sockaddr_in6& as_ipv6(const socket_address& address) {
  return *reinterpret_cast<const sockaddr_in6*>(&address.storage);
}
sockaddr_in6& as_ipv6(socket_address& address) {
  return *reinterpret_cast<sockaddr_in6*>(&address.storage);
}

socket_address from_sockaddr(const sockaddr* address, socklen_t size) {
  socket_address copy;
  // The size is cut to what the storage holds, so the copy cannot run past it and size tells how
  // much was copied.
  copy.size = std::min<socklen_t>(size, sizeof copy.storage);
  std::memcpy(&copy.storage, address, copy.size);
  return copy;
}

struct addrinfo_deleter {
  // One call frees the whole chain, and unique_ptr makes it only for a list that is not null.
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};
using addrinfo_list = std::unique_ptr<addrinfo, addrinfo_deleter>;

// What getaddrinfo for TCP came to: the list, or its error code (with errno for
// EAI_SYSTEM).
struct looked_up {
  addrinfo_list list;
  int code = 0;
  int saved_errno = 0;
};

looked_up look_up(const char* host, int family, int flags) {
  addrinfo hints{};
  hints.ai_family = family;
  // Without a socket type the resolver would list the same address once for each type it knows.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* found = nullptr;
  looked_up r;
  r.code = ::getaddrinfo(host, nullptr, &hints, &found);
  // Taken at once, before another call can overwrite it; it means something only when the code is
  // EAI_SYSTEM.
  r.saved_errno = errno;
  if (r.code == 0) r.list.reset(found);
  return r;
}

}  // namespace

std::uint16_t socket_address::port() const {
  // Whatever is not IPv6 is read as IPv4, a default-made address included: its zeroed storage
  // gives port 0.
  if (family() == AF_INET6) return ntohs(as_ipv6(*this).sin6_port);
  return ntohs(as_ipv4(*this).sin_port);
}

void socket_address::set_port(std::uint16_t port) {
  // The family must be in place already, as it decides which structure the port goes into.
  if (family() == AF_INET6)
    as_ipv6(*this).sin6_port = htons(port);
  else
    as_ipv4(*this).sin_port = htons(port);
}

socket_address to_socket_address(const sockaddr_in& address) {
  return from_sockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

socket_address ipv4_any(std::uint16_t port) {
  in_addr any{};
  any.s_addr = htonl(INADDR_ANY);
  return to_socket_address(ipv4_address(any, port));
}

std::optional<socket_address> parse_ip(const char* text, std::uint16_t port) {
  if (const std::optional<in_addr> v4 = parse_ipv4(text))
    return to_socket_address(ipv4_address(*v4, port));
  // The resolver reads the zone of a link-local address, which inet_pton does not; asked
  // for IPv6 alone and a number alone, it takes nothing else.
  const looked_up v6 = look_up(text, AF_INET6, AI_NUMERICHOST);
  if (v6.code != 0 || !v6.list) return std::nullopt;
  socket_address address = from_sockaddr(v6.list->ai_addr, v6.list->ai_addrlen);
  // The lookup named no service, so the port is still to be filled in; a zone the resolver read
  // stays in the copied address.
  address.set_port(port);
  return address;
}

std::string address_text(const socket_address& address) {
  // Sized for the longest IPv6 text, which leaves room for the IPv4 form as well.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.family() == AF_INET6) {
    const in6_addr& host = as_ipv6(address).sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&host))
      ::inet_ntop(AF_INET, &host.s6_addr[12], text, sizeof text);
    else
      ::inet_ntop(AF_INET6, &host, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &as_ipv4(address).sin_addr, text, sizeof text);
  }
  return text;
}

// Port and zone stay out of the key, so two connections from one host compare equal whatever ports
// they come from.
host_key key_of(const socket_address& address) {
  host_key key{};
  if (address.family() == AF_INET6) {
    std::memcpy(key.data(), as_ipv6(address).sin6_addr.s6_addr, key.size());
    return key;
  }
  // As the IPv4-mapped form: ::ffff:a.b.c.d.
  key[10] = 0xff;
  key[11] = 0xff;
  std::memcpy(&key[12], &as_ipv4(address).sin_addr, 4);
  return key;
}

result<std::vector<socket_address>> resolve_host(const std::string& host) {
  const looked_up names = look_up(host.c_str(), AF_UNSPEC, 0);
  // For this code the reason lies in errno; the other codes have a text of their own.
  if (names.code == EAI_SYSTEM) return failed_call("getaddrinfo", names.saved_errno);
  if (names.code != 0) return failed_because(::gai_strerror(names.code));
  std::vector<socket_address> found;
  for (const addrinfo* a = names.list.get(); a != nullptr; a = a->ai_next)
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6)
      found.push_back(from_sockaddr(a->ai_addr, a->ai_addrlen));
  // A list with neither family in it is reported as an unknown name, so a success holds at least
  // one address.
  if (found.empty()) return failed_because(::gai_strerror(EAI_NONAME));
  return found;
}

result<unique_fd> tcp_socket(int family) {
  // Close-on-exec is set as the socket is made, leaving no moment in which another thread's fork
  // and exec could pass it on.
  unique_fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed_call("socket", errno);
  return fd;
}

result<unique_fd, listen_error> listen_tcp(const socket_address& where, int backlog) {
  result<unique_fd> made = tcp_socket(where.family());
  if (!made) return listen_error{listen_stage::socket, made.failure()};
  const int fd = made->get();
  const int on = 1;
  const int off = 0;
  // Both options come before the bind: SO_REUSEADDR bears on the bind's own check, and IPV6_V6ONLY
  // cannot change once the socket is bound. The chain stops at the first refusal, so errno is that
  // call's.
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      (where.family() == AF_INET6 &&
       ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0))
    return listen_error{listen_stage::option, failed_call("setsockopt", errno)};
  if (::bind(fd, where.get(), where.size) != 0)
    return listen_error{listen_stage::bind, failed_call("bind", errno)};
  if (::listen(fd, backlog) != 0)
    return listen_error{listen_stage::listen, failed_call("listen", errno)};
  // fd was only a borrowed number; ownership moves out of made here, and on the failures above it
  // stayed there.
  return std::move(*made);
}

result<unique_fd, listen_error> listen_ipv4(std::uint16_t port, int backlog) {
  return listen_tcp(ipv4_any(port), backlog);
}

namespace {

// Waits for a connect in progress on fd to end, at most limit_ms milliseconds: 0 once it
// is made, otherwise its errno (ETIMEDOUT when the limit passed).
int finish_connect(int fd, int limit_ms) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    // Computed again after a signal, so that the limit covers the whole wait. The max below keeps
    // a passed deadline at 0, since poll takes a negative timeout as no limit.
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
    // Ready for writing says only that the connect has ended, well or badly; SO_ERROR holds the
    // outcome, 0 when the connection stands.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0) return errno;
    return error;
  }
}

}  // namespace

result<void> connect_to(int fd, const socket_address& address, int limit_ms) {
  const sockaddr* to = address.get();
  if (limit_ms < 0) {
    if (::connect(fd, to, address.size) != 0) return failed_call("connect", errno);
    return {};
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return failed_call("fcntl", errno);
  // The errno is kept in code because the fcntl that restores the flags may overwrite it. Only
  // EINPROGRESS leads to a wait; a connect that succeeds or fails at once is settled here.
  int code = ::connect(fd, to, address.size) == 0 ? 0 : errno;
  if (code == EINPROGRESS) code = finish_connect(fd, limit_ms);
  // The socket's blocking mode comes back whatever happened; the connect's errno counts.
  ::fcntl(fd, F_SETFL, flags);
  if (code != 0) return failed_call("connect", code);
  return {};
}

result<void> connect_ipv4(int fd, const sockaddr_in& address, int limit_ms) {
  return connect_to(fd, to_socket_address(address), limit_ms);
}

namespace {

// Errors of the listening socket itself, after which accepting cannot go on.
bool breaks_listener(int error) {
  // accept gives EINVAL when the socket is not listening, which trying again would not cure.
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP ||
         error == EFAULT;
}

// EMFILE is the process's own limit on descriptors, ENFILE the whole system's.
bool is_shortage(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

}  // namespace

result<accepted_connection, accept_error> accept_connection(int listener) {
  accepted_connection c;
  // Goes in as the room for the peer's address and comes out as its real length, which may exceed
  // that room; hence the min below.
  socklen_t peer_size = sizeof c.peer.storage;
  c.fd.reset(::accept4(listener, c.peer.get(), &peer_size, SOCK_CLOEXEC));
  if (c.fd) {
    c.peer.size = std::min<socklen_t>(peer_size, sizeof c.peer.storage);
    return c;
  }
  const int code = errno;
  // An errno in neither group counts as the connection's own, so an unfamiliar one does not stop
  // the listener.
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
  // The first probe goes out after 60 idle seconds, then up to 6 at 10-second intervals: 60 + 6 *
  // 10 = 120 seconds until a silent peer is given up.
  constexpr option options[] = {
      {SOL_SOCKET, SO_KEEPALIVE, 1}, {IPPROTO_TCP, TCP_KEEPIDLE, 60},
      {IPPROTO_TCP, TCP_KEEPINTVL, 10}, {IPPROTO_TCP, TCP_KEEPCNT, 6},
      {IPPROTO_TCP, TCP_NODELAY, 1},
  };
  // Stops at the first refusal: the options before it stay set and those after it are not tried.
  for (const option& o : options)
    if (::setsockopt(fd, o.level, o.name, &o.value, sizeof o.value) != 0)
      return failed_call("setsockopt", errno);
  return {};
}

result<void> set_io_timeout(int fd, unsigned seconds) {
  const timeval limit{static_cast<time_t>(seconds), 0};
  // When the send limit is refused, the receive limit is already in force and stays.
  for (const int option : {SO_RCVTIMEO, SO_SNDTIMEO})
    if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0)
      return failed_call("setsockopt", errno);
  return {};
}

result<void> set_send_timeout(int fd, std::chrono::microseconds limit) {
  // The microseconds field must stay below a million: a limit of 2,500,000 becomes 2 seconds and
  // 500,000 microseconds.
  const timeval t{static_cast<time_t>(limit.count() / 1'000'000),
                  static_cast<suseconds_t>(limit.count() % 1'000'000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &t, sizeof t) != 0)
    return failed_call("setsockopt", errno);
  return {};
}

}  // namespace fsrv::base
