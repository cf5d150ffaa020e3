#include "server/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "server/output.h"

unsigned short port_from_text(const std::string& port_text) {
  const long value = std::strtol(port_text.c_str(), nullptr, 10);
  return static_cast<unsigned short>(static_cast<unsigned long>(value) & 0xFFFFu);
}

unique_fd open_listener(const std::string& port_text) {
  unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int socket_error = errno;
  if (sock) {
    trace("\n\nThe socket was created\n");
    const int on = 1;
    ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(port_from_text(port_text));
  if (!sock || ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address),
                      sizeof address) != 0) {
    const int err = sock ? errno : socket_error;
    trace("\nBinding Failed...\n");
    std::fprintf(stderr, "%s: %s\n", sock ? "bind" : "socket", std::strerror(err));
    return unique_fd();
  }
  trace("Binding Socket\n");
  ::listen(sock.get(), 3);
  trace("Listen on the Socket...\n");
  return sock;
}

namespace {

// Errors that concern one connection or a passing shortage, not the listening socket.
bool is_transient_accept_error(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: waiting a moment lets the shortage pass.
bool is_resource_accept_error(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

unique_fd accept_client(int listener) {
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    unique_fd client(
        ::accept4(listener, reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    if (client) {
      trace("Accept - accepting a new connection....\n");
      char text[INET_ADDRSTRLEN] = {};
      ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      trace("The Client %s is connected...\n", text);
      tune_client_socket(client.get());
      return client;
    }
    const int err = errno;
    if (is_transient_accept_error(err)) continue;
    if (is_resource_accept_error(err)) {
      std::fprintf(stderr, "accept: %s\n", std::strerror(err));
      ::usleep(100 * 1000);
      continue;
    }
    trace("Accept Failed....\n");
    std::fprintf(stderr, "accept: %s\n", std::strerror(err));
    return unique_fd();
  }
}

void tune_client_socket(int fd) {
  const int on = 1;
  const int idle = 60;
  const int interval = 10;
  const int count = 6;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}
