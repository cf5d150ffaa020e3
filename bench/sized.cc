// The receive of a stream of known length, measured over loopback TCP in one process: a
// sender thread sends a cached file of SIZE bytes with send_file_exact (sendfile), and
// the receiver takes it in one of three ways, into a new file in DIR and into /dev/null:
//   splice   receive_exact_to_file: socket -> pipe -> file by splice
//   reads    receive_exact with a sink that writes (2 MiB gathered, 256 KiB writes)
//   copy     a plain loop of 64 KiB recv and write on the socket, the yardstick
// The methods take turns, run by run; for each it prints the median seconds, MB/s (10^6
// bytes per second) and CPU seconds per GiB of each side with the range of the runs.
//   bench_sized [SIZE_MIB [RUNS [DIR]]]   defaults: 1024 5 /tmp
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/io.h"
#include "base/net.h"
#include "base/unique_fd.h"
#include "protocol/connection.h"
#include "protocol/sized_stream.h"

namespace {

namespace base = fsrv::base;
namespace protocol = fsrv::protocol;

// The default argument is evaluated at each call, so errno is read as the failed call left it,
// before fprintf can change it. Called on the sender thread, exit still ends the whole process.
[[noreturn]] void fail(const char* what, int error = errno) {
  std::fprintf(stderr, "bench_sized: %s: %s\n", what, std::strerror(error));
  std::exit(1);
}

// The clock counts the calling thread alone, so each side must take both of its readings on its
// own thread; their difference is that side's CPU seconds.
double thread_cpu() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

enum class method { splice, reads, copy };
const char* method_name(method m) {
  return m == method::splice ? "splice" : m == method::reads ? "reads" : "copy";
}

struct run_figures {
  double seconds = 0;
  double receiver_cpu = 0;
  double sender_cpu = 0;
};

// One connected pair on loopback, the sender's end and the receiver's.
struct socket_pair {
  base::unique_fd sender;
  base::unique_fd receiver;
};

// One thread can connect first and accept afterwards, because the kernel completes the handshake
// for a listening socket and queues the connection.
socket_pair connect_pair(int listener, std::uint16_t port) {
  base::result<base::unique_fd> s = base::tcp_socket();
  if (!s || !base::connect_ipv4(s->get(), base::ipv4_loopback(port))) fail("connect");
  base::result<base::accepted_connection, base::accept_error> a = base::accept_connection(listener);
  if (!a) fail("accept", a.failure().cause.code);
  return {std::move(*s), std::move(a->fd)};
}

// A result below length means that the stream ended or recv failed; run_once compares the count. A
// failed write ends the program here.
std::uint64_t copy_loop(int socket, int out, std::uint64_t length) {
  std::vector<char> storage(65536 + 4096);
  // Moves the start up to a 4096-byte boundary: an address 16 past one moves by 4080, an address
  // already on one by a full 4096. The 4096 spare bytes leave room for 65536 in either case.
  char* buf = storage.data() + (4096 - reinterpret_cast<std::uintptr_t>(storage.data()) % 4096);
  std::uint64_t got = 0;
  while (got < length) {
    const ssize_t n = base::recv_some(socket, buf, std::min<std::uint64_t>(65536, length - got));
    if (n <= 0) break;
    if (!base::write_all(out, buf, static_cast<std::size_t>(n))) fail("write");
    got += static_cast<std::uint64_t>(n);
  }
  return got;
}

run_figures run_once(method m, int listener, std::uint16_t port, const std::string& source,
                     std::uint64_t length, const std::string& target) {
  socket_pair pair = connect_pair(listener, port);
  base::unique_fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) fail("open target");
  run_figures f;
  // The clock starts with the connection made and the target open and stops after the join, so the
  // seconds cover both sides but neither the setup nor the unlink.
  const auto start = std::chrono::steady_clock::now();
  std::thread sender([&] {
    const double cpu = thread_cpu();
    base::unique_fd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    protocol::connection conn(std::move(pair.sender));
    const protocol::send_result r = protocol::send_file_exact(conn, in.get(), length);
    if (r.status != protocol::send_status::ok) fail("send", r.error);
    f.sender_cpu = thread_cpu() - cpu;
  });
  const double cpu = thread_cpu();
  std::uint64_t got = 0;
  protocol::connection conn(std::move(pair.receiver));
  if (m == method::copy) {
    got = copy_loop(conn.fd(), out.get(), length);
  } else if (m == method::splice) {
    got = protocol::receive_exact_to_file(conn, length, out.get()).bytes;
  } else {
    const protocol::sized_result r = protocol::receive_exact(conn, length, [&](const char* p, std::size_t n) {
      return base::write_all(out.get(), p, n);
    });
    got = r.bytes;
  }
  f.receiver_cpu = thread_cpu() - cpu;
  // The thread refers to f, pair and other locals of this function, so it must end before they go
  // away; the join also makes its sender_cpu visible here.
  sender.join();
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (got != length) fail("short receive", EIO);
  // /dev/null is a device node that must stay; a real target goes, so that the next run creates
  // its file anew.
  if (target != "/dev/null") ::unlink(target.c_str());
  return f;
}

// Sorts its own copy. An even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3.
// v must not be empty, which main ensures by refusing fewer than one run.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  const std::string dir = argc > 3 ? argv[3] : "/tmp";
  // Text that is no number reads as 0 from strtoull and atoi, so it ends here too.
  if (mib == 0 || runs <= 0) {
    std::fprintf(stderr, "usage: bench_sized [SIZE_MIB [RUNS [DIR]]]\n");
    return 2;
  }
  const std::uint64_t length = mib << 20;
  const std::string source = dir + "/bench_sized." + std::to_string(::getpid()) + ".src";
  const std::string target = dir + "/bench_sized." + std::to_string(::getpid()) + ".out";
  {
    base::unique_fd in(::open(source.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!in) fail("open source");
    std::mt19937_64 random(1);
    // 131072 words of 8 bytes make 1 MiB; length is a whole number of MiB, so the blocks fill the
    // file exactly.
    std::vector<std::uint64_t> block((1 << 20) / 8);
    for (std::uint64_t done = 0; done < length; done += 1 << 20) {
      for (std::uint64_t& word : block) word = random();
      if (!base::write_all(in.get(), block.data(), 1 << 20)) fail("write source");
    }
  }
  base::result<base::unique_fd> listener = base::tcp_socket();
  // Port 0 lets the kernel choose a free port, which getsockname then writes into any.
  sockaddr_in any = base::ipv4_loopback(0);
  socklen_t any_size = sizeof any;
  if (!listener || ::bind(listener->get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener->get(), 4) != 0 ||
      ::getsockname(listener->get(), reinterpret_cast<sockaddr*>(&any), &any_size) != 0)
    fail("listen");
  const std::uint16_t port = ntohs(any.sin_port);

  const method methods[] = {method::splice, method::reads, method::copy};
  const std::string targets[] = {target, "/dev/null"};
  // Indexed by target, then by method, in the order of the two arrays above; the printed names
  // rely on target 0 being the file.
  std::vector<run_figures> figures[2][3];
  // One run of each first, uncounted: the source into the page cache.
  run_once(method::copy, listener->get(), port, source, length, "/dev/null");
  for (int run = 0; run < runs; ++run)
    for (int t = 0; t < 2; ++t)
      for (int k = 0; k < 3; ++k) {
        // Run 0 takes the methods as 0, 1, 2, run 1 as 1, 2, 0 and run 2 as 2, 0, 1, so the first
        // place passes around. Figures are stored under m, not k, to stay with their method.
        const int m = (k + run) % 3;
        figures[t][m].push_back(
            run_once(methods[m], listener->get(), port, source, length, targets[t]));
      }
  ::unlink(source.c_str());

  // With 512 MiB this is 0.5, so 0.2 CPU seconds count as 0.4 per GiB.
  const double gib = static_cast<double>(length) / (1 << 30);
  std::printf("%llu MiB, %d runs; medians [range]; CPU in seconds per GiB\n",
              static_cast<unsigned long long>(mib), runs);
  std::printf("%-22s %-26s %-22s %-10s %-10s\n", "method", "seconds", "MB/s", "recv CPU",
              "send CPU");
  for (int t = 0; t < 2; ++t)
    for (int k = 0; k < 3; ++k) {
      std::vector<double> secs, mbs, rcpu, scpu;
      for (const run_figures& f : figures[t][k]) {
        secs.push_back(f.seconds);
        // 1024 MiB in 0.5 s is 1073741824 / 0.5 / 1e6, about 2147 MB/s.
        mbs.push_back(static_cast<double>(length) / f.seconds / 1e6);
        rcpu.push_back(f.receiver_cpu / gib);
        scpu.push_back(f.sender_cpu / gib);
      }
      const std::string name =
          std::string(method_name(methods[k])) + (t == 0 ? " -> file" : " -> /dev/null");
      char s[64], m[64];
      std::snprintf(s, sizeof s, "%.4f [%.4f-%.4f]", median(secs),
                    *std::min_element(secs.begin(), secs.end()),
                    *std::max_element(secs.begin(), secs.end()));
      std::snprintf(m, sizeof m, "%.0f [%.0f-%.0f]", median(mbs),
                    *std::min_element(mbs.begin(), mbs.end()),
                    *std::max_element(mbs.begin(), mbs.end()));
      std::printf("%-22s %-26s %-22s %-10.2f %-10.2f\n", name.c_str(), s, m, median(rcpu),
                  median(scpu));
    }
  return 0;
}
