// The benchmark's yardstick: a plain loopback copy with no protocol at all. The sender
// reads a file and sends it in blocks of a given size (or hands it to sendfile), the
// receiver receives blocks and writes them out; the sender's close ends the copy. With
// tls the copy crosses inside TLS (OpenSSL, records of at most 16 KiB, the library's
// default choices): the receiver is the TLS server with CERT and KEY, the sender the
// client that trusts CA.
//   bench_copy recv PORT BLOCK OUT [tls CERT KEY]   prints "SECONDS BYTES" (accept to end)
//   bench_copy send PORT BLOCK IN [sendfile | tls CA]
#include <fcntl.h>
#include <sys/sendfile.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "base/tls.h"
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

// What the copy crosses: the socket itself, or a TLS session over it.
struct copy_channel {
  int fd;
  std::optional<base::tls_session> tls;
  ssize_t receive(char* buf, std::size_t n) {
    return tls ? tls->read(buf, n) : base::recv_some(fd, buf, n);
  }
  bool send(const char* buf, std::size_t n) {
    return tls ? tls->write_all(buf, n) : base::send_all(fd, buf, n);
  }
};

// Puts the channel inside the session that a handshake made; false, and why not on the
// error output, when it made none.
bool secure(copy_channel& channel, base::result<base::tls_session> session) {
  if (!session) {
    std::fprintf(stderr, "bench_copy: TLS: %s\n", session.failure().reason.c_str());
    return false;
  }
  channel.tls.emplace(std::move(*session));
  return true;
}

// Listens on every address of the benchmark's private namespace, which has loopback only.
int receive(std::uint16_t port, std::size_t block, const char* out_path, ssl_ctx_st* tls) {
  base::unique_fd out(::open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) return fail("open");
  const base::result<base::unique_fd, base::listen_error> listener = base::listen_ipv4(port, 1);
  if (!listener) return fail(listener.failure().cause.call, listener.failure().cause.code);
  const base::result<base::accepted_connection, base::accept_error> conn =
      base::accept_connection(listener->get());
  if (!conn) return fail("accept", conn.failure().cause.code);
  const auto start = std::chrono::steady_clock::now();
  copy_channel channel{conn->fd.get(), std::nullopt};
  if (tls && !secure(channel, base::tls_session::accept(tls, conn->fd.get(), 10000))) return 1;
  std::vector<char> storage;
  char* const buf = page_aligned_block(storage, block);
  unsigned long long total = 0;
  for (;;) {
    const ssize_t n = channel.receive(buf, block);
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
    base::result<base::unique_fd> s = base::tcp_socket();
    if (s && base::connect_ipv4(s->get(), a)) return std::move(*s);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

int send(std::uint16_t port, std::size_t block, const char* in_path, bool use_sendfile,
         ssl_ctx_st* tls) {
  base::unique_fd in(::open(in_path, O_RDONLY | O_CLOEXEC));
  if (!in) return fail("open");
  base::unique_fd conn = connect_loopback(port);
  if (!conn) return fail("connect");
  copy_channel channel{conn.get(), std::nullopt};
  if (tls && !secure(channel, base::tls_session::connect(tls, conn.get(), "127.0.0.1", 10000)))
    return 1;
  std::vector<char> storage;
  char* const buf = page_aligned_block(storage, block);
  for (;;) {
    const ssize_t n = use_sendfile ? ::sendfile(conn.get(), in.get(), nullptr, 1 << 30)
                                   : base::read_some(in.get(), buf, block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(use_sendfile ? "sendfile" : "read");
    if (n == 0) return 0;
    if (!use_sendfile && !channel.send(buf, static_cast<std::size_t>(n))) return fail("send");
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_copy recv PORT BLOCK FILE [tls CERT KEY]\n"
               "       bench_copy send PORT BLOCK FILE [sendfile | tls CA]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (argc < 5 || (mode != "recv" && mode != "send")) return usage();
  const long port_number = std::strtol(argv[2], nullptr, 10);
  const auto block = static_cast<std::size_t>(std::strtoul(argv[3], nullptr, 10));
  if (port_number <= 0 || port_number > 65535 || block == 0) return usage();
  const auto port = static_cast<std::uint16_t>(port_number);
  const std::string_view how = argc > 5 ? argv[5] : "";
  const bool tls = how == "tls";
  if (argc != (tls ? (mode == "recv" ? 8 : 7) : (how.empty() ? 5 : 6)) ||
      !(how.empty() || tls || (mode == "send" && how == "sendfile")))
    return usage();
  base::tls_context ctx;
  if (tls) {
    base::result<base::tls_context, base::tls_context_error> made =
        mode == "recv" ? base::make_server_tls(argv[6], argv[7])
                       : base::make_client_tls(std::string(argv[6]));
    if (!made) {
      std::fprintf(stderr, "bench_copy: TLS: %s\n", made.failure().cause.reason.c_str());
      return 1;
    }
    ctx = std::move(*made);
  }
  if (mode == "recv") return receive(port, block, argv[4], ctx.get());
  return send(port, block, argv[4], how == "sendfile", ctx.get());
}
