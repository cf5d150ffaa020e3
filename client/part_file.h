#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace fsrv::client {

// Where a download in a session that keeps parts keeps what it has received, so that a
// cut one can go on from there: NAME.part beside the target NAME (beside the file a link
// NAME names), a visible file of the user's, readable and writable by the user alone
// while it grows. It says which of the server's files it came from in the user xattr
// part_origin_mark: the size and modification time (ns) of the file header, written
// before the first byte, so that a part whose client was killed still says it. A part
// that does not say (its attribute lost in a copy, a file system that keeps none) is no
// part to continue: the download starts again. It becomes the target by rename once the
// file has arrived whole; a signal that ends the client leaves it, to be continued.
struct part_origin {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool operator==(const part_origin&) const = default;
};

// Text, "SIZE MTIME_NS", so that getfattr shows it as it is.
inline constexpr const char* part_origin_mark = "user.fsrv.origin";
inline constexpr std::string_view part_suffix = ".part";

// What the part of a target holds: its size, and the file it came from when it says. A
// file of that name that is not the user's own part (another user's, one with more than
// one link, one the group or others may use) is not ours: nothing is taken from it.
struct found_part {
  std::uint64_t size = 0;
  std::optional<part_origin> origin;
  bool ours = true;
};

class part_file {
 public:
  // The part of the download target named as typed (relative to the working directory):
  // a regular file NAME.part (a link of that name is not followed), or what is there and
  // not ours. nullopt when there is none.
  static std::optional<found_part> find(const std::string& target);
  // Removes the part of target, if there is one of ours: the user declined to continue
  // it, or the server's file is another now.
  static void remove(const std::string& target);

  // A fresh part for a download of the file origin names, empty (an old part of ours
  // goes). The error is the failing call's; ENOTSUP where the file system keeps no user
  // xattrs, and EEXIST where something that is not ours has the part's name
  // (left as it is), so that the download goes without a part.
  static base::result<part_file> start(const std::string& target, const part_origin& origin);
  // The part of target again, its offset at its end, when it came from origin: ENOENT
  // when there is none, ESTALE when it came from another file, does not say, or is not
  // ours (then never opened for writing).
  static base::result<part_file> resume(const std::string& target, const part_origin& origin);

  part_file(part_file&&) noexcept = default;
  part_file& operator=(part_file&&) noexcept = default;
  part_file(const part_file&) = delete;
  part_file& operator=(const part_file&) = delete;
  // Closes the part and leaves it, to be continued.
  ~part_file() = default;

  // Open for reading and writing (its digest reads it back); -1 once committed or
  // discarded.
  int fd() const { return fd_.get(); }
  // The bytes it held when it was opened.
  std::uint64_t held() const { return held_; }

  // Makes the part the target: its origin goes, it takes the target's permission bits
  // (a new file's, 0666 less the umask, when there is no target yet) and the target's
  // name by rename. The call that failed when that fails; the part then stays.
  base::result<void> commit();
  // Removes the part now.
  void discard();

 private:
  part_file(base::unique_fd dir, std::string target_base, base::unique_fd fd, std::uint64_t held)
      : dir_(std::move(dir)), base_(std::move(target_base)), fd_(std::move(fd)), held_(held) {}

  std::string part_base() const { return base_ + std::string(part_suffix); }

  base::unique_fd dir_;
  std::string base_;  // the target's name in dir_
  base::unique_fd fd_;
  std::uint64_t held_ = 0;
};

}  // namespace fsrv::client
