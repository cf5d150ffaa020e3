// The port announcer: tells each client that connects on TCP port 15000 the last two
// digits of the file service port, then hangs up and waits for the next one.
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "announcer/options.h"
#include "announcer/output.h"
#include "base/io.h"
#include "base/net.h"

namespace fsrv::announcer {
namespace {

constexpr unsigned short announcer_port = 15000;
constexpr std::string_view announcement = "01";

// Sends the announcement to one client and hangs up, with one trace line.
void announce(const base::unique_fd& client, const base::socket_address& peer) {
  const std::string peer_text = base::address_text(peer);
  // A client that is already gone makes the send fail; it never raises SIGPIPE.
  if (!base::send_all(client.get(), announcement.data(), announcement.size())) {
    const int error = errno;
    trace("Could not announce to %s: send: %s\n", peer_text.c_str(), std::strerror(error));
    return;
  }
  trace("Announced port %.*s to %s\n", static_cast<int>(announcement.size()),
        announcement.data(), peer_text.c_str());
}

}  // namespace

int run(const announcer_options& options) {
  std::signal(SIGPIPE, SIG_IGN);
  base::socket_address where = options.bind_address.value_or(base::ipv4_any(announcer_port));
  where.set_port(announcer_port);
  const base::result<base::unique_fd, base::listen_error> listener =
      base::listen_tcp(where, SOMAXCONN);
  if (!listener) {
    report_error(listener.failure().cause.call, listener.failure().cause.code);
    return 255;
  }
  // Where it listens is said when it was chosen.
  const std::string bound =
      options.bind_address ? " of " + base::address_text(*options.bind_address) : "";
  trace("Announcing port %.*s on TCP port %u%s\n", static_cast<int>(announcement.size()),
        announcement.data(), announcer_port, bound.c_str());
  for (;;) {
    const base::result<base::accepted_connection, base::accept_error> accepted =
        base::accept_connection(listener->get());
    if (accepted) {
      announce(accepted->fd, accepted->peer);
      continue;
    }
    switch (accepted.failure().kind) {
      case base::accept_failure::connection_failed:
        break;
      case base::accept_failure::shortage:
        report_error("accept", accepted.failure().cause.code);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        break;
      case base::accept_failure::listener_broken:
        report_error("accept", accepted.failure().cause.code);
        return 255;
    }
  }
}

}  // namespace fsrv::announcer

int main(int argc, char** argv) {
  const fsrv::announcer::command_line command = fsrv::announcer::read_command_line(argc, argv);
  if (!command.run) return command.status;
  return fsrv::announcer::run(*command.run);
}
