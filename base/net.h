#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

// TCP over IPv4: addresses, listening, accepting, connecting and the socket options, in
// one place for the three programs, the tests and the benchmark.
namespace fsrv::base {

// The address in dotted-decimal form ("192.168.1.7"); nullopt for anything else.
std::optional<in_addr> parse_ipv4(const char* text);
// host:port as a socket address.
sockaddr_in ipv4_address(in_addr host, std::uint16_t port);
sockaddr_in ipv4_loopback(std::uint16_t port);
// The dotted-decimal text of an address.
std::string ipv4_text(in_addr host);

// The one socket a listener or a client needs: TCP, close-on-exec.
result<unique_fd> tcp_socket();

// Where making a listening socket failed: the socket, its option, the bind or the listen,
// in the order they are taken (a caller may tell how far it went by comparing).
enum class listen_stage { socket, option, bind, listen };
using listen_error = classified_error<listen_stage>;

// A socket listening on port of every local address, with SO_REUSEADDR so that a
// restarted server binds at once.
result<unique_fd, listen_error> listen_ipv4(std::uint16_t port, int backlog);

// Connects fd to address, within limit_ms milliseconds when the limit is not negative
// (the socket is non-blocking meanwhile); otherwise for as long as the kernel tries.
// The error is the connect's (ETIMEDOUT when the limit passed) or the fcntl's that made
// the socket non-blocking.
result<void> connect_ipv4(int fd, const sockaddr_in& address, int limit_ms = -1);

// A connection one accept brought.
struct accepted_connection {
  unique_fd fd;
  sockaddr_in peer{};
};
// Why an accept brought none. connection_failed: this connection went wrong before it
// could be taken (the peer reset it, say): accept the next. shortage: out of descriptors
// or memory, which passes: accept again after a short pause. listener_broken: the
// listening socket itself is unusable.
enum class accept_failure { connection_failed, shortage, listener_broken };
using accept_error = classified_error<accept_failure>;
result<accepted_connection, accept_error> accept_connection(int listener);

// Keepalive (a dead peer is found in about two minutes) and no delay on a connection.
// The failing setsockopt when one is refused; the connection still works without it.
result<void> tune_connection(int fd);

// Every blocking send and receive on fd fails (EAGAIN) once it has waited seconds
// without moving a byte; 0 waits for ever.
result<void> set_io_timeout(int fd, unsigned seconds);
// The same for the sends alone, to the microsecond; zero waits for ever.
result<void> set_send_timeout(int fd, std::chrono::microseconds limit);

}  // namespace fsrv::base
