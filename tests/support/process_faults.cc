/*
 * Two independent tools for tests on processes: one searches another process's writable memory
 * through /proc, the other makes the calling process fail a chosen system call. The second acts on
 * its caller, so a test that must itself stay unaffected calls it in a forked child before exec.
 */
#include "support/process_faults.h"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "base/unique_fd.h"

namespace fsrv::test {

std::optional<bool> memory_holds(pid_t pid, std::string_view needle) {
  const std::string proc = "/proc/" + std::to_string(pid);
  const base::unique_fd mem(::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC));
  if (!mem) return std::nullopt;
  std::ifstream maps(proc + "/maps");
  // Larger mappings are a sanitizer's shadow, reserved but never holding data of ours.
  constexpr std::size_t largest = 64u << 20;
  std::string region;
  for (std::string line; std::getline(maps, line);) {
    std::istringstream fields(line);
    std::string range;
    std::string perms;
    fields >> range >> perms;
    // Read-only mappings are passed over, so a needle that is merely a constant in the program's
    // read-only data does not count.
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const std::size_t dash = range.find('-');
    const std::uintptr_t start = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uintptr_t end = std::stoull(range.substr(dash + 1), nullptr, 16);
    if (end - start > largest) continue;
    region.assign(end - start, '\0');
    // Offsets in mem are the process's own addresses: for "1000-3000" this reads 8192 bytes at
    // 0x1000. A mapping that cannot be read is skipped, and after a short read just the n bytes
    // obtained are searched.
    const ssize_t n = ::pread(mem.get(), region.data(), region.size(), static_cast<off_t>(start));
    if (n > 0 && std::string_view(region.data(), static_cast<std::size_t>(n)).find(needle) !=
                     std::string_view::npos)
      return true;
  }
  return false;
}

bool fail_system_call(long nr, int error) {
#if defined(__x86_64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // Jump offsets count instructions to skip. System call numbers differ between architectures, so
  // a foreign one falls through to the first ALLOW; a matching nr falls through to the errno
  // return, and others skip it to the last ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(nr), 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // Without no_new_privs, an unprivileged process may not install a filter, so it is set first; it
  // stays set even if the filter is then refused.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace fsrv::test
