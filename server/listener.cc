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
  return static_cast<std::uint16_t>(std::strtoul(port_text.c_str(), nullptr, 10));
}

}  // namespace

base::unique_fd open_listener(const std::string& port_text, int backlog) {
  const std::uint16_t port = port_from_text(port_text);
  base::socket_result made = base::listen_ipv4(port, backlog);
  const std::string subject = "port " + std::to_string(port);
  const std::string_view failed = made.fd ? "" : made.failure.call;
  if (failed != "socket") trace("\n\nThe socket was created\n");
  if (failed == "socket" || failed == "setsockopt" || failed == "bind") {
    trace("\nBinding Failed...\n");
    report_error(made.failure.call, made.failure.error, subject);
    return {};
  }
  trace("Binding Socket\n");
  trace("Listen on the Socket...\n");
  if (!made.fd) {
    trace("Accept Failed....\n");
    report_error(made.failure.call, made.failure.error, subject);
  }
  return std::move(made.fd);
}

accepted_client accept_client(int listener, unsigned stall_timeout) {
  for (;;) {
    base::accept_result accepted = base::accept_connection(listener);
    switch (accepted.status) {
      case base::accept_status::connection:
        break;
      case base::accept_status::connection_failed:
        if (accepted.error == EAGAIN || accepted.error == EWOULDBLOCK) return {};
        continue;
      case base::accept_status::shortage:
        // Back to the caller, which has sessions to reap and signals to read meanwhile.
        report_error("accept", accepted.error);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return {};
      case base::accept_status::listener_broken:
        trace("Accept Failed....\n");
        report_error("accept", accepted.error);
        return {base::unique_fd(), {}, true};
    }
    trace("Accept - accepting a new connection....\n");
    trace("The Client %s is connected...\n", base::ipv4_text(accepted.peer.sin_addr).c_str());
    const int fd = accepted.fd.get();
    for (const std::optional<base::sys_error>& failed :
         {base::tune_connection(fd), base::set_io_timeout(fd, stall_timeout)})
      if (failed) report_error(failed->call, failed->error);
    return {std::move(accepted.fd), accepted.peer.sin_addr, false};
  }
}

}  // namespace fsrv::server
