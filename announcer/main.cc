// The port announcer: tells each client that connects on TCP port 15000 the last two
// digits of the file service port, then hangs up and waits for the next one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string_view>
#include <thread>

#include "announcer/output.h"
#include "protocol/unique_fd.h"

namespace {

constexpr unsigned short announcer_port = 15000;
constexpr std::string_view announcement = "01";

unique_fd open_listener() {
  unique_fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    report_error("socket", errno);
    return sock;
  }
  const int on = 1;
  ::setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(announcer_port);
  if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    report_error("bind", errno);
    return unique_fd();
  }
  if (::listen(sock.get(), SOMAXCONN) != 0) {
    report_error("listen", errno);
    return unique_fd();
  }
  return sock;
}

// Errors of the listening socket itself, after which accepting cannot go on; every other
// error concerns one connection or a passing shortage.
bool listener_broken(int error) {
  return error == EBADF || error == EINVAL || error == ENOTSOCK || error == EOPNOTSUPP ||
         error == EFAULT;
}

// Sends the announcement to one client and hangs up, with one trace line.
void announce(unique_fd client, const sockaddr_in& peer) {
  char peer_text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &peer.sin_addr, peer_text, sizeof peer_text);
  // A client that is already gone makes the send fail; it never raises SIGPIPE.
  if (::send(client.get(), announcement.data(), announcement.size(), MSG_NOSIGNAL) < 0) {
    const int error = errno;
    trace("Could not announce to %s: send: %s\n", peer_text, std::strerror(error));
    return;
  }
  trace("Announced port %.*s to %s\n", static_cast<int>(announcement.size()),
        announcement.data(), peer_text);
}

}  // namespace

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  const unique_fd listener = open_listener();
  if (!listener) return 255;
  trace("Announcing port %.*s on TCP port %u\n", static_cast<int>(announcement.size()),
        announcement.data(), announcer_port);
  for (;;) {
    sockaddr_in peer{};
    socklen_t peer_size = sizeof peer;
    unique_fd client(
        ::accept4(listener.get(), reinterpret_cast<sockaddr*>(&peer), &peer_size, SOCK_CLOEXEC));
    if (client) {
      announce(std::move(client), peer);
      continue;
    }
    const int error = errno;
    if (listener_broken(error)) {
      report_error("accept", error);
      return 255;
    }
    // Out of descriptors or memory: a short pause lets the shortage pass.
    if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
      report_error("accept", error);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}
