// The benchmark's yardstick: a plain loopback copy with no protocol at all. The sender
// reads a file and sends it in blocks of a given size (or hands it to sendfile), the
// receiver receives blocks and writes them out; the sender's close ends the copy.
//   bench_copy recv PORT BLOCK OUT   prints "SECONDS BYTES" (accept to end of stream)
//   bench_copy send PORT BLOCK IN [sendfile]
#include <fcntl.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "base/unique_fd.h"

namespace {

namespace base = fsrv::base;

int fail(const char* call, int error = errno) {
  std::fprintf(stderr, "bench_copy: %s: %s\n", call, std::strerror(error));
  return 1;
}

// A block of the buffer that starts on a page boundary: the kernel copies into memory a
// few bytes past one at a fraction of its speed, and a fair yardstick avoids that.
char* page_aligned_block(std::vector<char>& buf, std::size_t block) {
  buf.resize(block + 4096);
  void* p = buf.data();
  std::size_t space = buf.size();
  return static_cast<char*>(std::align(4096, block, p, space));
}

// Listens on every address of the benchmark's private namespace, which has loopback only.
int receive(std::uint16_t port, std::size_t block, const char* out_path) {
  base::unique_fd out(::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return fail("open");
  const base::socket_result listener = base::listen_ipv4(port, 1);
  if (!listener.fd) return fail(listener.failure.call, listener.failure.error);
  const base::accept_result conn = base::accept_connection(listener.fd.get());
  if (!conn.fd) return fail("accept", conn.error);
  const auto start = std::chrono::steady_clock::now();
  std::vector<char> storage;
  char* const buf = page_aligned_block(storage, block);
  unsigned long long total = 0;
  for (;;) {
    const ssize_t n = base::recv_some(conn.fd.get(), buf, block);
    if (n < 0) return fail("recv");
    if (n == 0) break;
    if (!base::write_all(out.get(), buf, static_cast<std::size_t>(n))) return fail("write");
    total += static_cast<unsigned long long>(n);
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.6f %llu\n", took.count(), total);
  return 0;
}

// Connects, retrying for a few seconds while the receiver is not listening yet.
base::unique_fd connect_loopback(std::uint16_t port) {
  const sockaddr_in a = base::ipv4_loopback(port);
  for (int attempt = 0; attempt < 1000; ++attempt) {
    base::socket_result s = base::tcp_socket();
    if (s.fd && base::connect_ipv4(s.fd.get(), a)) return std::move(s.fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

int send(std::uint16_t port, std::size_t block, const char* in_path, bool use_sendfile) {
  base::unique_fd in(::open(in_path, O_RDONLY | O_CLOEXEC));
  if (!in) return fail("open");
  base::unique_fd conn = connect_loopback(port);
  if (!conn) return fail("connect");
  std::vector<char> storage;
  char* const buf = page_aligned_block(storage, block);
  for (;;) {
    const ssize_t n = use_sendfile ? ::sendfile(conn.get(), in.get(), nullptr, 1 << 30)
                                   : base::read_some(in.get(), buf, block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(use_sendfile ? "sendfile" : "read");
    if (n == 0) return 0;
    if (!use_sendfile && !base::send_all(conn.get(), buf, static_cast<std::size_t>(n)))
      return fail("send");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if ((argc != 5 && argc != 6) || (mode != "recv" && mode != "send")) {
    std::fprintf(stderr, "usage: bench_copy recv|send PORT BLOCK FILE [sendfile]\n");
    return 2;
  }
  const long port_number = std::strtol(argv[2], nullptr, 10);
  const auto block = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  if (port_number <= 0 || port_number > 65535 || block == 0) return 2;
  const auto port = static_cast<std::uint16_t>(port_number);
  if (mode == "recv") return receive(port, block, argv[4]);
  return send(port, block, argv[4], argc == 6 && std::string_view(argv[5]) == "sendfile");
}
