/*
 * Mounts file systems over test directories and detaches each one when its owning object dies,
 * provided that object's own mount succeeded.
 */
#include "support/mounts.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace fsrv::test {

// Marking the whole tree private matters because a new namespace can keep shared propagation,
// which would carry later mounts back to the host.
bool private_mounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

small_tmpfs::small_tmpfs(const std::string& dir, const std::string& size)
    : dir_(dir), ok_(::mount("none", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {}

small_tmpfs::~small_tmpfs() {
  // MNT_DETACH works even while files there are still open.
  if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
}

std::uint64_t small_tmpfs::free_bytes() const {
  struct statvfs fs {};
  return ::statvfs(dir_.c_str(), &fs) == 0 ? std::uint64_t{fs.f_bfree} * fs.f_frsize : 0;
}

mounted_over::mounted_over(const std::string& dir, const char* type)
    : dir_(dir), ok_(private_mounts() && ::mount("none", dir.c_str(), type, 0, nullptr) == 0) {}

mounted_over::~mounted_over() {
  if (ok_) ::umount2(dir_.c_str(), MNT_DETACH);
}

}  // namespace fsrv::test
