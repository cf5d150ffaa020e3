// Times the SHA-256 digest of a file, alone and beside a write of it, for bench/run:
// prints "SECONDS DIGEST" (DIGEST in hex, "-" when none was taken).
//   bench_digest memory SIZE        the digest over SIZE bytes in memory (no file): the
//                                   digest's own rate
//   bench_digest pass FILE          one pass over the file, read ahead in a helper thread
//                                   as beside a send
//   bench_digest write FILE OUT HOW the file copied into OUT in 256 KiB writes, as a
//                                   receive writes what arrives, and digested as HOW says:
//                                   none; inline, each piece as it is written, in the
//                                   writer's own thread; readback, OUT read back behind
//                                   the writer in a helper thread
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "base/file_digest.h"
#include "base/io.h"
#include "base/sha256.h"
#include "base/unique_fd.h"

namespace base = fsrv::base;

namespace {

constexpr std::size_t piece = std::size_t{256} * 1024;

using clock_type = std::chrono::steady_clock;

int fail(const char* what, int error) {
  std::fprintf(stderr, "bench_digest: %s: %s\n", what, std::strerror(error));
  return 1;
}

void print(clock_type::time_point start, const std::optional<base::sha256_digest>& d) {
  const std::chrono::duration<double> took = clock_type::now() - start;
  std::printf("%.6f %s\n", took.count(), d ? base::hex(*d).data() : "-");
}

int memory(std::size_t size) {
  // A buffer that stays in the cache's reach, digested over and over up to the size: the
  // rate of the digest itself, without reading a file.
  const std::size_t block = std::min(size, std::size_t{4} * 1024 * 1024);
  const auto buf = std::make_unique<unsigned char[]>(block);
  for (std::size_t i = 0; i < block; ++i) buf[i] = static_cast<unsigned char>(i * 131 + 7);
  const auto start = clock_type::now();
  std::optional<base::sha256> d = base::sha256::start();
  if (!d) return fail("sha256", 0);
  for (std::size_t done = 0; done < size; done += block)
    d->update({buf.get(), std::min(block, size - done)});
  print(start, d->finish());
  return 0;
}

int pass(const char* path) {
  const base::unique_fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd) return fail("open", errno);
  const off_t size = ::lseek(fd.get(), 0, SEEK_END);
  const auto start = clock_type::now();
  base::file_digest digest(fd.get(), static_cast<std::uint64_t>(size));
  const base::result<base::sha256_digest, base::digest_error> d = digest.finish();
  if (!d) return fail("digest", d.failure().cause.code);
  print(start, *d);
  return 0;
}

int write_copy(const char* from, const char* to, std::string_view how) {
  const base::unique_fd in(::open(from, O_RDONLY | O_CLOEXEC));
  if (!in) return fail("open", errno);
  const base::unique_fd out(::open(to, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out) return fail("open", errno);
  const auto size = static_cast<std::uint64_t>(::lseek(in.get(), 0, SEEK_END));
  struct alignas(4096) page {
    char bytes[4096];
  };
  const auto buf = std::make_unique_for_overwrite<page[]>(piece / sizeof(page));
  char* const data = buf[0].bytes;
  const auto start = clock_type::now();
  std::optional<base::sha256> inline_digest;
  if (how == "inline") inline_digest = base::sha256::start();
  std::optional<base::file_digest> behind;
  if (how == "readback") behind.emplace(out.get(), size);
  std::uint64_t written = 0;
  for (;;) {
    const ssize_t n = base::pread_some(in.get(), data, piece, static_cast<off_t>(written));
    if (n < 0) return fail("read", errno);
    if (n == 0) break;
    if (!base::write_all(out.get(), data, static_cast<std::size_t>(n))) return fail("write", errno);
    if (inline_digest) inline_digest->update(data, static_cast<std::size_t>(n));
    written += static_cast<std::uint64_t>(n);
    if (behind) behind->allow(written);
  }
  std::optional<base::sha256_digest> d;
  if (inline_digest) d = inline_digest->finish();
  if (behind) {
    const base::result<base::sha256_digest, base::digest_error> r = behind->finish();
    if (!r) return fail("digest", r.failure().cause.code);
    d = *r;
  }
  print(start, d);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  if (mode == "memory" && argc == 3) return memory(std::strtoull(argv[2], nullptr, 10));
  if (mode == "pass" && argc == 3) return pass(argv[2]);
  const std::string_view how = argc == 5 ? argv[4] : "";
  if (mode == "write" && (how == "none" || how == "inline" || how == "readback"))
    return write_copy(argv[2], argv[3], how);
  std::fprintf(stderr,
               "usage: bench_digest memory SIZE | pass FILE | write FILE OUT none|inline|readback\n");
  return 2;
}
