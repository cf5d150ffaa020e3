/*
 * Opens the listening sockets of the server's own port and of HTTP, and accepts clients from a
 * listener. Both openers bind to the same configured address and report a failed call with its
 * address and port; they hand back an empty descriptor when there is nothing to listen on.
 * accept_client deals with accept failures by kind, and prepares each new socket before handing it
 * over with its peer address and accept time.
 */
#include "server/listener.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "base/net.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

// The port of a port text that read_config has checked: white space, then 1 to 65535.
std::uint16_t port_from_text(const std::string& port_text) {
  // The cast relies on the earlier check: 65536 would wrap to port 0.
  return static_cast<std::uint16_t>(std::strtoul(port_text.c_str(), nullptr, 10));
}

}  // namespace

base::unique_fd open_listener(const server_config& config, int backlog) {
  const std::uint16_t port = port_from_text(config.port_text);
  // read_config has checked an address that is set; none is every IPv4 address.
  const base::socket_address where =
      base::parse_ip(config.bind_address.c_str(), port).value_or(base::ipv4_any(port));
  base::result<base::unique_fd, base::listen_error> made = base::listen_tcp(where, backlog);
  // The trace follows the stages as far as they went.
  const auto passed = [&made](base::listen_stage stage) {
    // Compares enumerators, so listen_stage must list its stages in the order they are run. A
    // failure at bind has passed socket but not bind; success has passed them all.
    return made || made.failure().kind > stage;
  };
  if (passed(base::listen_stage::socket)) trace("\n\nThe socket was created\n");
  if (!passed(base::listen_stage::bind)) {
    trace("\nBinding Failed...\n");
  } else {
    trace("Binding Socket\n");
    trace("Listen on the Socket...\n");
    if (made) return std::move(*made);
    trace("Accept Failed....\n");
  }
  const base::error& cause = made.failure().cause;
  const std::string subject = "port " + std::to_string(port);
  report_error(cause.call, cause.code,
               config.bind_address.empty() ? subject : config.bind_address + " " + subject);
  return {};
}

// An empty descriptor alone is ambiguous: failed is true only when listening was tried and did not
// work, and stays false when HTTP is not configured or lacks TLS and the plain HTTP opt-in.
base::unique_fd open_http_listener(const server_config& config, int backlog, bool& failed) {
  failed = false;
  if (config.http_port_text.empty()) return {};
  if (!config.serves_http()) {
    report("HTTP_PORT is set without TLS_CERT/TLS_KEY or HTTP_PLAIN=1: no HTTP is served\n");
    return {};
  }
  const std::uint16_t port = port_from_text(config.http_port_text);
  const base::socket_address where =
      base::parse_ip(config.bind_address.c_str(), port).value_or(base::ipv4_any(port));
  base::result<base::unique_fd, base::listen_error> made = base::listen_tcp(where, backlog);
  const std::string subject = "port " + std::to_string(port);
  if (!made) {
    const base::error& cause = made.failure().cause;
    report_error(cause.call, cause.code,
                 config.bind_address.empty() ? subject : config.bind_address + " " + subject);
    failed = true;
    return {};
  }
  const char* what = config.uses_tls() ? "HTTPS" : "plain HTTP (no TLS: for loopback or behind a TLS proxy)";
  trace("\nServing %s on %s\n", what, subject.c_str());
  if (!config.uses_tls()) report("HTTP_PLAIN=1: serving plain HTTP on %s\n", subject.c_str());
  return std::move(*made);
}

// Loops over connections that failed before they could be served, until there is a client or a
// reason to return to the caller. The result then has no descriptor, and its third field is true
// only when the listener itself is broken.
accepted_client accept_client(int listener, unsigned stall_timeout) {
  for (;;) {
    base::result<base::accepted_connection, base::accept_error> accepted =
        base::accept_connection(listener);
    if (!accepted) {
      const int error = accepted.failure().cause.code;
      switch (accepted.failure().kind) {
        case base::accept_failure::connection_failed:
          // On a non-blocking listener this means that no connection is waiting, so trying again
          // would spin; other failures concern one connection, and the next is tried.
          if (error == EAGAIN || error == EWOULDBLOCK) return {};
          continue;
        case base::accept_failure::shortage:
          // Back to the caller, which has sessions to reap and signals to read meanwhile.
          report_error("accept", error);
          // The connection that could not be accepted may still be queued and keep the listener
          // readable, so without the pause a caller that polls could loop at full speed.
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return {};
        case base::accept_failure::listener_broken:
          trace("Accept Failed....\n");
          report_error("accept", error);
          return {base::unique_fd(), {}, true};
      }
    }
    const int fd = accepted->fd.get();
    // Both calls are made while the list is built, so the time limit is set even if tuning fails.
    // A failure is reported but does not cost the client its connection.
    for (const base::result<void>& done :
         {base::tune_connection(fd), base::set_io_timeout(fd, stall_timeout)})
      if (!done) report_error(done.failure().call, done.failure().code);
    return {std::move(accepted->fd), accepted->peer, false, false, std::nullopt,
            std::chrono::steady_clock::now()};
  }
}

// accept_client does not call this, so its caller has to. A client with through set is traced with
// both addresses.
void trace_connected(const accepted_client& client) {
  trace("Accept - accepting a new connection....\n");
  if (client.through)
    trace("The Client %s is connected through %s...\n", base::address_text(client.address).c_str(),
          base::address_text(*client.through).c_str());
  else
    trace("The Client %s is connected...\n", base::address_text(client.address).c_str());
}

}  // namespace fsrv::server
