// Times one end-marker check over a whole file, what the server and the client do beside
// a transfer, alone: prints "SECONDS FOUND" (FOUND is 1 when the file holds the marker).
//   bench_scan FILE
#include <fcntl.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>

#include "protocol/stream.h"
#include "base/unique_fd.h"

namespace base = fsrv::base;
namespace protocol = fsrv::protocol;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_scan FILE\n");
    return 2;
  }
  const base::unique_fd fd(::open(argv[1], O_RDONLY | O_CLOEXEC));
  if (!fd) {
    std::fprintf(stderr, "bench_scan: open: %s\n", std::strerror(errno));
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::optional<protocol::start_check> found =
      protocol::check_file_start(fd.get(), std::numeric_limits<std::uint64_t>::max());
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!found) {
    std::fprintf(stderr, "bench_scan: read: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("%.6f %d\n", took.count(), found->marker ? 1 : 0);
  return 0;
}
