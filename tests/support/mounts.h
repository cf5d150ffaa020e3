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

}  // namespace fsrv::test
