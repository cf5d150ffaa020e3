#include "client/connect.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "client/output.h"

namespace {

constexpr unsigned short announcer_port = 15000;
constexpr unsigned short service_port = 15001;
constexpr auto announcer_wait = std::chrono::seconds(2);
constexpr auto service_wait = std::chrono::seconds(12);
// The announcer sends at most two digits.
constexpr std::size_t announcement_size = 2;

sockaddr_in address_of(const in_addr& host, unsigned short port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr = host;
  return address;
}

bool connect_to(int fd, const sockaddr_in& address) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// The received bytes read as a decimal number; no digits give 0.
long announced_number(std::span<const char> received) {
  const std::string text(received.begin(), received.end());
  return std::strtol(text.c_str(), nullptr, 10);
}

// The announcer stage: connect, wait, receive and show its number, shut it down.
// false when the announcer cannot be reached.
bool consult_announcer(const in_addr& host, std::span<char> message) {
  const unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Descriptor 0 is standard input, so a socket there means input was closed: refuse it.
  if (sock.get() <= 0) {
    say("Error creating the Socket...exiting !!\n");
    return false;
  }
  say("The Socket was created\n");
  say("Calling Connect....\n");
  if (!connect_to(sock.get(), address_of(host, announcer_port))) {
    say("Error creating the Socket...exiting !!\n");
    return false;
  }
  char host_text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &host, host_text, sizeof host_text);
  say("The connection was accepted with the server %s...\n", host_text);
  std::this_thread::sleep_for(announcer_wait);
  ssize_t n;
  do {
    n = ::recv(sock.get(), message.data(), announcement_size, 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) say_error("\nerror in recv = \n: %s\n", std::strerror(errno));
  say("\nn = %d\n", n < 0 ? 1 : 0);
  const std::size_t received = n > 0 ? static_cast<std::size_t>(n) : 0;
  say("Port Received = %ld\n", announced_number(message.first(received)));
  if (::shutdown(sock.get(), SHUT_RDWR) != 0) say("\nShutdown failed...\n");
  return true;
}

}  // namespace

std::optional<in_addr> parse_ipv4(const char* text) {
  in_addr host{};
  if (::inet_pton(AF_INET, text, &host) != 1) return std::nullopt;
  return host;
}

unique_fd connect_to_server(const in_addr& host, std::span<char> message) {
  if (!consult_announcer(host, message)) return unique_fd();
  unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int socket_error = errno;
  if (!sock) say("\nSocket failed...\n");
  std::this_thread::sleep_for(service_wait);
  const bool connected = sock && connect_to(sock.get(), address_of(host, service_port));
  const int error = connected ? 0 : (sock ? errno : socket_error);
  if (!connected) say("\n error connecting\n");
  say_error("%s\n", std::strerror(error));
  if (!connected) return unique_fd();
  return sock;
}
