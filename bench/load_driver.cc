// Load driver for bench/load: runs login/list/quit cycles against one server on loopback,
// one connection per cycle, and prints how many it ran and how fast.
//   load_driver PORT CYCLES USER PASSWORD
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/net.h"
#include "protocol/connection.h"
#include "protocol/requests.h"
#include "protocol/stream.h"

namespace {

namespace base = fsrv::base;
namespace protocol = fsrv::protocol;

base::unique_fd connect_to(std::uint16_t port) {
  base::unique_fd fd = base::tcp_socket().value_or({});
  if (!fd || !base::connect_ipv4(fd.get(), base::ipv4_loopback(port))) return {};
  // A server that stops answering fails the run instead of stalling it.
  static_cast<void>(base::set_io_timeout(fd.get(), 10));
  return fd;
}

bool request_accepted(protocol::connection& conn, const char* request, std::size_t size) {
  return size > 0 && conn.send_all(request, size) &&
         conn.read_reply().kind == protocol::reply_kind::suc;
}

// One cycle: log in, list the directory, quit and see the server close. nullptr when it
// went as it should, else what failed.
const char* run_cycle(std::uint16_t port, const std::string& user, const std::string& password,
                      std::uint64_t& listed) {
  protocol::connection conn{connect_to(port)};
  if (!conn.open()) return "connect";
  char request[protocol::message_size];
  if (!request_accepted(conn, request, protocol::build_user_request(request, user))) return "user name";
  if (!request_accepted(conn, request, protocol::build_password_request(request, password)))
    return "password";
  if (!request_accepted(conn, request, protocol::build_list_request(request))) return "list request";
  const protocol::stream_result listing = protocol::receive_stream(conn, [](const char*, std::size_t) { return true; });
  if (!listing.complete()) return "listing";
  listed += listing.bytes;
  if (!conn.send_all(request, protocol::build_quit_request(request))) return "quit";
  char rest[16];
  if (conn.receive(rest, sizeof rest) != 0) return "close after quit";
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s PORT CYCLES USER PASSWORD\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
  const long cycles = std::strtol(argv[2], nullptr, 10);
  std::uint64_t listed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < cycles; ++i) {
    if (const char* failed = run_cycle(port, argv[3], argv[4], listed)) {
      std::fprintf(stderr, "load_driver: cycle %ld failed at: %s\n", i + 1, failed);
      return 1;
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%ld login/list/quit cycles in %.2f s: %.0f cycles per second (%llu listing bytes)\n",
              cycles, took.count(), static_cast<double>(cycles) / took.count(),
              static_cast<unsigned long long>(listed));
  return 0;
}
