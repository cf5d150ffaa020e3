#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

// TCP over IPv4 and IPv6: addresses, names, listening, accepting, connecting and the
// socket options, in one place for the three programs, the tests and the benchmark.
namespace fsrv::base {

// The address in dotted-decimal form ("192.168.1.7"); nullopt for anything else.
std::optional<in_addr> parse_ipv4(const char* text);
// host:port as a socket address.
sockaddr_in ipv4_address(in_addr host, std::uint16_t port);
sockaddr_in ipv4_loopback(std::uint16_t port);

// An IPv4 or an IPv6 socket address, host and port.
struct socket_address {
  sockaddr_storage storage{};
  socklen_t size = 0;

  int family() const { return storage.ss_family; }
  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  std::uint16_t port() const;
  void set_port(std::uint16_t port);
};

socket_address to_socket_address(const sockaddr_in& address);
// The IPv4 any-address, where a server listens unless told otherwise.
socket_address ipv4_any(std::uint16_t port);

// An IPv4 address in dotted-decimal form, or an IPv6 address in its text form ("::1",
// "fe80::1%eth0" with its zone), with port; nullopt for anything else, host names and
// the short IPv4 forms ("127.1") included.
std::optional<socket_address> parse_ip(const char* text, std::uint16_t port = 0);

// The host part as people read it: dotted-decimal for IPv4 and for an IPv4-mapped IPv6
// address (a peer of a socket that takes both families), the IPv6 text otherwise.
std::string address_text(const socket_address& address);

// The host part as a value to tell peers apart by: an IPv4-mapped IPv6 address is the
// same key as the IPv4 address itself.
using host_key = std::array<std::uint8_t, 16>;
host_key key_of(const socket_address& address);

// Every TCP address of host (a name or an address in text form), in the order the
// resolver prefers, port 0; the resolver's reason when there is none.
result<std::vector<socket_address>> resolve_host(const std::string& host);

// The one socket a listener or a client needs: TCP of the family, close-on-exec.
result<unique_fd> tcp_socket(int family = AF_INET);

// Where making a listening socket failed: the socket, its option, the bind or the listen,
// in the order they are taken (a caller may tell how far it went by comparing).
enum class listen_stage { socket, option, bind, listen };
using listen_error = classified_error<listen_stage>;

// A socket listening on the address and its port, with SO_REUSEADDR so that a restarted
// server binds at once. An IPv6 socket takes IPv4 clients as well (IPV6_V6ONLY off,
// whatever the system's default): on "::" it listens on every address of both families,
// on any other address on that one alone.
result<unique_fd, listen_error> listen_tcp(const socket_address& where, int backlog);
// The same on port of every local IPv4 address.
result<unique_fd, listen_error> listen_ipv4(std::uint16_t port, int backlog);

// Connects fd to address, within limit_ms milliseconds when the limit is not negative
// (the socket is non-blocking meanwhile); otherwise for as long as the kernel tries.
// The error is the connect's (ETIMEDOUT when the limit passed) or the fcntl's that made
// the socket non-blocking.
result<void> connect_to(int fd, const socket_address& address, int limit_ms = -1);
result<void> connect_ipv4(int fd, const sockaddr_in& address, int limit_ms = -1);

// A connection one accept brought.
struct accepted_connection {
  unique_fd fd;
  socket_address peer{};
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
