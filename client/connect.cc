#include "client/connect.h"

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/io.h"
#include "base/net.h"
#include "client/command_result.h"
#include "client/output.h"

namespace fsrv::client {

namespace {

constexpr unsigned short announcer_port = 15000;
constexpr unsigned short service_port = 15001;
constexpr auto announcer_wait = std::chrono::seconds(2);
constexpr auto service_wait = std::chrono::seconds(12);
// The announcer sends at most two digits.
constexpr std::size_t announcement_size = 2;

// A time limit of the options in milliseconds, for a wait: negative is no limit.
int limit_ms(unsigned seconds) { return seconds == 0 ? -1 : static_cast<int>(seconds * 1000); }

// Every later send and receive on the socket gives up once nothing has moved for the
// reply timeout. Should the kernel refuse it, the waits are as long as the peer makes them.
void bound_waits(int fd, const client_options& options) {
  static_cast<void>(base::set_io_timeout(fd, options.reply_timeout));
}

// The received bytes read as a decimal number; no digits give 0.
long announced_number(std::span<const char> received) {
  const std::string text(received.begin(), received.end());
  return std::strtol(text.c_str(), nullptr, 10);
}

// The announcer stage: connect, wait, receive and show its number, shut it down.
// false when the announcer cannot be reached or keeps silent past the reply timeout.
bool consult_announcer(const in_addr& host, const client_options& options,
                       std::span<char> message, const sleeper& sleep) {
  base::result<base::unique_fd> made = base::tcp_socket();
  // Descriptor 0 is standard input, so a socket there means input was closed: refuse it.
  if (!made || made->get() == 0) {
    say("Error creating the Socket...exiting !!\n");
    complain("no socket: %s", made ? "standard input is closed" : error_text(made.failure()).c_str());
    return false;
  }
  const base::unique_fd sock = std::move(*made);
  say("The Socket was created\n");
  say("Calling Connect....\n");
  if (const base::result<void> connected = base::connect_ipv4(
          sock.get(), base::ipv4_address(host, announcer_port), limit_ms(options.connect_timeout));
      !connected) {
    const bool timed_out = connected.failure().code == ETIMEDOUT;
    if (timed_out) say("No answer from the announcer within %u s\n", options.connect_timeout);
    say("Error creating the Socket...exiting !!\n");
    complain("no connection to the announcer at %s port %u: %s", base::ipv4_text(host).c_str(),
             announcer_port,
             timed_out ? ("no answer within " + std::to_string(options.connect_timeout) + " s").c_str()
                       : error_text(connected.failure()).c_str());
    return false;
  }
  say("The connection was accepted with the server %s...\n", base::ipv4_text(host).c_str());
  bound_waits(sock.get(), options);
  sleep(announcer_wait);
  const ssize_t n = base::recv_some(sock.get(), message.data(), announcement_size);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    say("\nThe announcer went silent: nothing came for %u s...exiting !!\n", options.reply_timeout);
    complain("the announcer at %s sent nothing for %u s", base::ipv4_text(host).c_str(),
             options.reply_timeout);
    return false;
  }
  if (n < 0) say_error("\nerror in recv = \n: %s\n", std::strerror(errno));
  say("\nn = %d\n", n < 0 ? 1 : 0);
  const std::size_t received = n > 0 ? static_cast<std::size_t>(n) : 0;
  say("Port Received = %ld\n", announced_number(message.first(received)));
  if (::shutdown(sock.get(), SHUT_RDWR) != 0) say("\nShutdown failed...\n");
  return true;
}

// The TLS that was asked for cannot be had: the menu's line, and the same for a run of
// commands.
void tls_failure(const std::string& why) {
  say("TLS: %s\n", why.c_str());
  complain("TLS: %s", why.c_str());
}

}  // namespace

base::unique_fd connect_to_server(const in_addr& host, const client_options& options,
                                  std::span<char> message, const sleeper& sleep) {
  if (!consult_announcer(host, options, message, sleep)) return base::unique_fd();
  base::result<base::unique_fd> sock = base::tcp_socket();
  if (!sock) say("\nSocket failed...\n");
  sleep(service_wait);
  const base::result<void> connected =
      sock ? base::connect_ipv4(sock->get(), base::ipv4_address(host, service_port),
                                limit_ms(options.connect_timeout))
           : base::result<void>(sock.failure());
  if (!connected) say("\n error connecting\n");
  say_error("%s\n", std::strerror(connected ? 0 : connected.failure().code));
  if (!connected) {
    complain("no connection to the file service at %s port %u: %s", base::ipv4_text(host).c_str(),
             service_port, error_text(connected.failure()).c_str());
    return base::unique_fd();
  }
  // The end marker after an upload and the next request go out at once, not after the
  // peer's delayed acknowledgement; keepalive finds a server that vanished.
  static_cast<void>(base::tune_connection(sock->get()));
  bound_waits(sock->get(), options);
  return std::move(*sock);
}

bool secure_connection(protocol::connection& conn, const client_options& options) {
  if (!options.tls) return true;
  const base::result<base::tls_context, base::tls_context_error> ctx =
      base::make_client_tls(options.ca_file);
  if (!ctx) {
    tls_failure(std::string(options.ca_file ? options.ca_file->c_str() : "the system's trust store") +
                ": " + ctx.failure().cause.reason);
    return false;
  }
  // The handshake is part of making the connection: a plain server never answers it.
  const base::result<void> secured =
      conn.secure_as_client(ctx->get(), options.address, limit_ms(options.connect_timeout));
  if (secured) return true;
  const std::string& reason = secured.failure().reason;
  if (reason == base::tls_no_answer)
    tls_failure("handshake failed: no TLS answer within " + std::to_string(options.connect_timeout) +
                " seconds (a plain server?)");
  else if (reason == base::tls_peer_closed)
    tls_failure("handshake failed: the server closed the connection (a plain server?)");
  else if (reason.starts_with(base::tls_not_trusted) || reason.starts_with(base::tls_name_mismatch))
    tls_failure(reason);
  else
    tls_failure("handshake failed: " + reason);
  return false;
}

}  // namespace fsrv::client
