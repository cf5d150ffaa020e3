#pragma once

#include <cstdint>
#include <string>

namespace fsrv::test {

// Mounts of this process (and of what it starts from then on) are its own: false where
// no mount namespace is to be had.
bool private_mounts();

// A small tmpfs over a directory for as long as it lives (in private mounts), where a
// write runs out of room.
class small_tmpfs {
 public:
  explicit small_tmpfs(const std::string& dir, const std::string& size = "1m");
  ~small_tmpfs();
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;
  bool ok() const { return ok_; }
  std::uint64_t free_bytes() const;

 private:
  std::string dir_;
  bool ok_;
};

// A file system of type (ramfs, tmpfs) mounted over dir for as long as it lives, in
// private mounts taken at the mount (private_mounts), which the servers and clients the
// test starts see too: ok() false when none could be had.
class mounted_over {
 public:
  mounted_over(const std::string& dir, const char* type);
  ~mounted_over();
  mounted_over(const mounted_over&) = delete;
  mounted_over& operator=(const mounted_over&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string dir_;
  bool ok_;
};

}  // namespace fsrv::test
