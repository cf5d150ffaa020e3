#pragma once

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.h"

// TCP over IPv4: addresses, listening, accepting, connecting and the socket options, in
// one place for the three programs, the tests and the benchmark.
namespace fsrv::base {

// A failed system call: its name and errno, printed as "bind: Address already in use".
struct sys_error {
  const char* call = "";
  int error = 0;
};

// The address in dotted-decimal form ("192.168.1.7"); nullopt for anything else.
std::optional<in_addr> parse_ipv4(const char* text);
// host:port as a socket address.
sockaddr_in ipv4_address(in_addr host, std::uint16_t port);
sockaddr_in ipv4_loopback(std::uint16_t port);
// The dotted-decimal text of an address.
std::string ipv4_text(in_addr host);

// The one socket a listener or a client needs: TCP, close-on-exec.
struct socket_result {
  unique_fd fd;
  sys_error failure;  // when fd is invalid
};
socket_result tcp_socket();

// A socket listening on port of every local address, with SO_REUSEADDR so that a
// restarted server binds at once.
socket_result listen_ipv4(std::uint16_t port, int backlog);

// Connects fd to address, within limit_ms milliseconds when the limit is not negative
// (the socket is non-blocking meanwhile); otherwise for as long as the kernel tries.
// false with errno set: ETIMEDOUT when the limit passed.
bool connect_ipv4(int fd, const sockaddr_in& address, int limit_ms = -1);

// What one accept brought. connection: fd and peer are set. connection_failed: this
// connection went wrong before it could be taken (the peer reset it, say): accept the
// next. shortage: out of descriptors or memory, which passes: accept again after a short
// pause. listener_broken: the listening socket itself is unusable.
enum class accept_status { connection, connection_failed, shortage, listener_broken };
struct accept_result {
  accept_status status = accept_status::listener_broken;
  unique_fd fd;
  sockaddr_in peer{};
  int error = 0;
};
accept_result accept_connection(int listener);

// Keepalive (a dead peer is found in about two minutes) and no delay on a connection.
// The failing setsockopt when one is refused; the connection still works without it.
std::optional<sys_error> tune_connection(int fd);

// Every blocking send and receive on fd fails (EAGAIN) once it has waited seconds
// without moving a byte; 0 waits for ever.
std::optional<sys_error> set_io_timeout(int fd, unsigned seconds);

}  // namespace fsrv::base
