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

// A socket for the family of address; descriptor 0 is standard input, so a socket there
// means input was closed: it is refused.
base::result<base::unique_fd> socket_for(const base::socket_address& address) {
  base::result<base::unique_fd> made = base::tcp_socket(address.family());
  if (made && made->get() == 0) return base::failed_call("socket", EBADF);
  return made;
}

struct connection_made {
  base::unique_fd fd;
  base::socket_address to;
};

// Connects to port of the host's addresses in turn, each within the connect timeout, the
// first on sock (made for it, or why none was), each later one on a socket of its own:
// the connection to the first that takes it, or the last failure.
base::result<connection_made> connect_in_turn(base::result<base::unique_fd> sock,
                                              const std::vector<base::socket_address>& host,
                                              std::uint16_t port, const client_options& options) {
  base::error last;
  for (std::size_t i = 0; i < host.size(); ++i) {
    if (i > 0) sock = socket_for(host[i]);
    if (!sock) {
      last = sock.failure();
      continue;
    }
    base::socket_address to = host[i];
    to.set_port(port);
    const base::result<void> connected =
        base::connect_to(sock->get(), to, limit_ms(options.connect_timeout));
    if (connected) return connection_made{std::move(*sock), to};
    last = connected.failure();
  }
  return last;
}

// A fixed wait looks like a hang unless something says what it is for (--no-wait: there
// is none).
void say_wait(const output& out, const client_options& options, std::chrono::seconds wait,
              const char* what) {
  if (options.no_wait) return;
  out.explain("Waiting %lld s %s (--no-wait skips the waits)",
              static_cast<long long>(wait.count()), what);
}

// The announcer stage: connect, wait, receive and show its number, shut it down.
// false when the announcer cannot be reached or keeps silent past the reply timeout.
bool consult_announcer(const std::vector<base::socket_address>& host,
                       const client_options& options, std::span<char> message,
                       const sleeper& sleep, const output& out) {
  base::result<base::unique_fd> first = socket_for(host.front());
  if (!first) {
    out.say("Error creating the Socket...exiting !!\n");
    out.complain("no socket: %s", error_text(first.failure()).c_str());
    return false;
  }
  out.say("The Socket was created\n");
  out.say("Calling Connect....\n");
  base::result<connection_made> connected =
      connect_in_turn(std::move(first), host, options.announcer_port, options);
  if (!connected) {
    const bool timed_out = connected.failure().code == ETIMEDOUT;
    if (timed_out) out.say("No answer from the announcer within %u s\n", options.connect_timeout);
    out.say("Error creating the Socket...exiting !!\n");
    const std::string why =
        timed_out ? "no answer within " + std::to_string(options.connect_timeout) + " s"
                  : error_text(connected.failure());
    out.complain("no connection to the announcer at %s port %u: %s", options.address.c_str(),
                 options.announcer_port, why.c_str());
    out.explain("No connection to the announcer at %s port %u: %s", options.address.c_str(),
                options.announcer_port, why.c_str());
    return false;
  }
  const base::unique_fd sock = std::move(connected->fd);
  out.say("The connection was accepted with the server %s...\n",
          base::address_text(connected->to).c_str());
  bound_waits(sock.get(), options);
  say_wait(out, options, announcer_wait, "for the announcer's number");
  sleep(announcer_wait);
  const ssize_t n = base::recv_some(sock.get(), message.data(), announcement_size);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
    out.say("\nThe announcer went silent: nothing came for %u s...exiting !!\n",
            options.reply_timeout);
    out.complain("the announcer at %s sent nothing for %u s", options.address.c_str(),
                 options.reply_timeout);
    return false;
  }
  if (n < 0) out.say_error("\nerror in recv = \n: %s\n", std::strerror(errno));
  out.say("\nn = %d\n", n < 0 ? 1 : 0);
  const std::size_t received = n > 0 ? static_cast<std::size_t>(n) : 0;
  out.say("Port Received = %ld\n", announced_number(message.first(received)));
  if (::shutdown(sock.get(), SHUT_RDWR) != 0) out.say("\nShutdown failed...\n");
  return true;
}

// The TLS that was asked for cannot be had: the menu's line, and the same for a run of
// commands.
void tls_failure(const output& out, const std::string& why) {
  out.say("TLS: %s\n", why.c_str());
  out.complain("TLS: %s", why.c_str());
}

}  // namespace

base::unique_fd connect_to_server(const std::vector<base::socket_address>& host,
                                  const client_options& options, std::span<char> message,
                                  const sleeper& sleep, const output& out) {
  // A port given is the file service's own: nobody to ask and nothing to wait for.
  const bool direct = options.service_port.has_value();
  if (!direct && !consult_announcer(host, options, message, sleep, out)) return base::unique_fd();
  base::result<base::unique_fd> first = socket_for(host.front());
  if (!first) out.say("\nSocket failed...\n");
  if (!direct) {
    say_wait(out, options, service_wait, "for the file service to come up");
    sleep(service_wait);
  }
  base::result<connection_made> connected = connect_in_turn(
      std::move(first), host, options.service_port.value_or(service_port), options);
  if (!connected) out.say("\n error connecting\n");
  out.say_error("%s\n", std::strerror(connected ? 0 : connected.failure().code));
  if (!connected) {
    const std::string why = error_text(connected.failure());
    const unsigned port = options.service_port.value_or(service_port);
    out.complain("no connection to the file service at %s port %u: %s",
                 options.address.c_str(), port, why.c_str());
    out.explain("No connection to the file service at %s port %u: %s", options.address.c_str(),
                port, why.c_str());
    return base::unique_fd();
  }
  // The end marker after an upload and the next request go out at once, not after the
  // peer's delayed acknowledgement; keepalive finds a server that vanished.
  static_cast<void>(base::tune_connection(connected->fd.get()));
  bound_waits(connected->fd.get(), options);
  return std::move(connected->fd);
}

bool secure_connection(protocol::connection& conn, const client_options& options,
                       const std::string& host, const output& out) {
  if (!options.tls) return true;
  const base::result<base::tls_context, base::tls_context_error> ctx =
      base::make_client_tls(options.ca_file);
  if (!ctx) {
    const std::string trust = options.ca_file ? *options.ca_file : "the system's trust store";
    tls_failure(out, "cannot read " + trust + ": " + ctx.failure().cause.reason);
    return false;
  }
  // The handshake is part of making the connection: a plain server never answers it.
  const base::result<void> secured =
      conn.secure_as_client(ctx->get(), host, limit_ms(options.connect_timeout));
  if (secured) return true;
  const std::string& reason = secured.failure().reason;
  if (reason == base::tls_no_answer)
    tls_failure(out, "handshake failed: no TLS answer within " +
                         std::to_string(options.connect_timeout) + " seconds (a plain server?)");
  else if (reason == base::tls_peer_closed)
    tls_failure(out, "handshake failed: the server closed the connection (a plain server?)");
  else if (reason.starts_with(base::tls_not_trusted) || reason.starts_with(base::tls_name_mismatch))
    tls_failure(out, reason);
  else
    tls_failure(out, "handshake failed: " + reason);
  return false;
}

}  // namespace fsrv::client
