/*
 * Forwards one TCP connection on a thread of its own, stopping after each marker until the kernel
 * reports the service's receive queue empty. The constructor starts the thread, which polls both
 * sockets and passes bytes on in either direction. The cut count and the result are shared with
 * the caller as atomics; the result is written last, so it is final only after finish() has joined
 * the thread.
 */
#include "support/cutting_relay.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace fsrv::test {

namespace {

using steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::string_view eoc = "<EOC>";
// The longest a relayed connection may take, every wait in it included.
constexpr auto relay_bound = 60s;

// The port is in host byte order; 0 stands for a failed lookup.
std::uint16_t local_port_of(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  return ntohs(address.sin_port);
}

// Sends every byte; false once the peer is gone.
bool pass_on(int fd, const char* bytes, std::size_t n) {
  while (n > 0) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer an
    // error here instead of a SIGPIPE that would end the test process.
    const ssize_t sent = ::send(fd, bytes, n, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

}  // namespace

std::optional<std::uint32_t> unread_bytes(std::uint16_t local_port, std::uint16_t peer_port) {
  const unique_fd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return std::nullopt;
  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0u;
  // The query names the service's end of the connection: its own port is the source and the other
  // end's the destination, all in network byte order.
  message.request.id.idiag_sport = htons(local_port);
  message.request.id.idiag_dport = htons(peer_port);
  message.request.id.idiag_src[0] = htonl(INADDR_LOOPBACK);
  message.request.id.idiag_dst[0] = htonl(INADDR_LOOPBACK);
  // Without a known cookie, the socket is looked up by its addresses and ports alone.
  message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof message))
    return std::nullopt;
  alignas(nlmsghdr) char reply[8192];
  const ssize_t n = ::recv(diag.get(), reply, sizeof reply, 0);
  if (n < 0) return std::nullopt;
  const auto* header = reinterpret_cast<const nlmsghdr*>(reply);
  auto length = static_cast<unsigned>(n);
  // The kernel reports a failed lookup as a message of another type. That gives nullopt, so a
  // socket that was not found is not mistaken for one with nothing unread.
  if (!NLMSG_OK(header, length) || header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
      header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  return static_cast<const inet_diag_msg*>(NLMSG_DATA(header))->idiag_rqueue;
}

// The ports swap roles here: if fd has local port 40000 and the service is on 15001, the socket
// asked about is 15001 with peer 40000.
bool wait_until_read(int fd, std::uint16_t service_port) {
  const std::uint16_t port = local_port_of(fd);
  const steady::time_point until = steady::now() + 10s;
  while (steady::now() < until) {
    const std::optional<std::uint32_t> unread = unread_bytes(service_port, port);
    if (!unread) return false;
    if (*unread == 0) return true;
    std::this_thread::yield();
  }
  return false;
}

cutting_relay::cutting_relay(std::uint16_t listen_port, std::uint16_t service_port)
    : listener_(listen_on(listen_port)), service_port_(service_port) {
  // With no listener no thread starts, and finish() returns the initial false.
  if (listener_) thread_ = std::thread([this] { relay(); });
}

cutting_relay::~cutting_relay() {
  // Destroying a std::thread that is still joinable ends the process, so the destructor waits for
  // the relay too.
  if (thread_.joinable()) thread_.join();
}

bool cutting_relay::finish() {
  if (thread_.joinable()) thread_.join();
  return ok_;
}

void cutting_relay::relay() {
  const steady::time_point until = steady::now() + relay_bound;
  const unique_fd client = accept_within(listener_.get(), 10s);
  if (!client) return;
  const unique_fd service = connect_loopback(service_port_);
  if (!service) return;
  const std::uint16_t relay_port = local_port_of(service.get());
  char buf[65536];
  bool service_open = true;
  bool every_cut_read = true;
  // Until the service has read all it was sent, passing on what it sends meanwhile.
  const auto wait_until_read = [&] {
    // Replies are passed on during the wait, since a service blocked on sending might not get
    // round to reading.
    while (service_open && steady::now() < until) {
      const std::optional<std::uint32_t> unread = unread_bytes(service_port_, relay_port);
      if (!unread) return false;
      if (*unread == 0) return true;
      const ssize_t n = ::recv(service.get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0)
        pass_on(client.get(), buf, static_cast<std::size_t>(n));
      else if (n == 0)
        service_open = false;
      else
        std::this_thread::yield();
    }
    // A service that has closed has nothing left to read, which counts as success; running out of
    // time does not.
    return !service_open;
  };
  std::string tail;  // the last bytes passed on, to find an "<EOC>" across receives
  bool client_open = true;
  while (service_open && steady::now() < until) {
    // poll skips a negative descriptor. Once the client has finished sending, its socket would
    // stay readable and make the loop spin.
    pollfd ready[2] = {{service.get(), POLLIN, 0}, {client_open ? client.get() : -1, POLLIN, 0}};
    if (::poll(ready, 2, 1000) < 0 && errno != EINTR) break;
    if (ready[0].revents != 0) {
      const ssize_t n = ::recv(service.get(), buf, sizeof buf, 0);
      if (n <= 0) break;
      // The client may be gone: what it no longer reads is dropped.
      pass_on(client.get(), buf, static_cast<std::size_t>(n));
    }
    if (!client_open || ready[1].revents == 0) continue;
    const ssize_t n = ::recv(client.get(), buf, sizeof buf, 0);
    // Only the sending direction is shut down, so the service sees the end of input and can still
    // answer.
    if (n <= 0) {
      ::shutdown(service.get(), SHUT_WR);
      client_open = false;
      continue;
    }
    // Copied because the wait after a cut reuses buf for the service's bytes while parts of this
    // data are still to be sent.
    const std::string got(buf, static_cast<std::size_t>(n));
    const std::string seen = tail + got;
    std::size_t from = 0;  // in got
    for (std::size_t at = seen.find(eoc); at != std::string::npos; at = seen.find(eoc, at + 1)) {
      // Turns a position in seen into one in got. With tail "a<EO" and got "C>" plus a NUL, the
      // marker is at 1 and end is 1 + 5 - 4 = 2: "C>" goes first, the NUL after the wait.
      const std::size_t end = at + eoc.size() - tail.size();
      pass_on(service.get(), got.data() + from, end - from);
      from = end;
      ++cuts_;
      // The wait stands first so that it runs at each cut, even after an earlier one failed.
      every_cut_read = wait_until_read() && every_cut_read;
    }
    pass_on(service.get(), got.data() + from, got.size() - from);
    // At most four bytes are kept, one less than the marker, so a marker already cut cannot be
    // found again.
    tail = seen.substr(seen.size() - std::min(seen.size(), eoc.size() - 1));
  }
  ok_ = every_cut_read && steady::now() < until;
}

}  // namespace fsrv::test
