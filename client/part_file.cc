/*
 * Keeps what a download has received in a file beside its target and turns that file into the
 * target at the end. Each static operation first resolves the target to an open directory and a
 * base name, then works relative to that directory. start marks a new part with its origin and
 * resume demands the same mark; both hand out an object owning the directory and the file. After
 * that, commit or discard settles the part, while mere destruction leaves it on disk for a later
 * resume.
 */
#include "client/part_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

#include "base/path.h"

namespace fsrv::client {

namespace {

// Where the part of target lives: beside the file a link names.
base::result<base::resolved_target> place_of(const std::string& target) {
  base::result<base::resolved_target, base::path_error> resolved =
      base::resolve_target(AT_FDCWD, target, base::path_scope::anywhere);
  if (!resolved) return resolved.failure().cause;
  return std::move(*resolved);
}

std::string part_of(const std::string& target_base) { return target_base + std::string(part_suffix); }

// Strict on purpose: two numbers, one space and nothing after, or the part counts as not saying.
// An attribute longer than the buffer makes fgetxattr fail and ends the same way.
std::optional<part_origin> read_origin(int fd) {
  char text[64];
  const ssize_t n = ::fgetxattr(fd, part_origin_mark, text, sizeof text);
  if (n <= 0) return std::nullopt;
  // The attribute has no closing NUL, so the parsing is bounded by end.
  const char* const end = text + n;
  part_origin origin;
  const std::from_chars_result size = std::from_chars(text, end, origin.size);
  if (size.ec != std::errc() || size.ptr == end || *size.ptr != ' ') return std::nullopt;
  const std::from_chars_result mtime = std::from_chars(size.ptr + 1, end, origin.mtime_ns);
  if (mtime.ec != std::errc() || mtime.ptr != end) return std::nullopt;
  return origin;
}

bool write_origin(int fd, const part_origin& origin) {
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%llu %lld",
                              static_cast<unsigned long long>(origin.size),
                              static_cast<long long>(origin.mtime_ns));
  // Stores n bytes without the NUL, which read_origin would take for trailing text. Two 64-bit
  // numbers and a space need at most 41 characters, so they fit.
  return ::fsetxattr(fd, part_origin_mark, text, static_cast<std::size_t>(n), 0) == 0;
}

// The part in dir, opened without following a link: a regular file, or nothing.
base::unique_fd open_part(int dir, const std::string& name, int flags) {
  base::unique_fd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  // O_NOFOLLOW stops only links; a directory or a FIFO can still open, hence the look at the type.
  // errno is set after the reset because closing may change it, and resume relies on EISDIR.
  if (fd && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    errno = EISDIR;
  }
  return fd;
}

mode_t new_file_mode() {
  // The umask can be read only by setting it, so it is put back at once. A umask of 022 gives
  // 0644.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

std::optional<found_part> part_file::find(const std::string& target) {
  base::result<base::resolved_target> place = place_of(target);
  if (!place) return std::nullopt;
  // O_NONBLOCK keeps the open from waiting for a writer when the name belongs to a FIFO.
  const base::unique_fd part = open_part(place->dir.get(), part_of(place->base),
                                         O_RDONLY | O_NONBLOCK);
  struct stat st{};
  if (!part || ::fstat(part.get(), &st) != 0) return std::nullopt;
  return found_part{static_cast<std::uint64_t>(st.st_size), read_origin(part.get())};
}

void part_file::remove(const std::string& target) {
  base::result<base::resolved_target> place = place_of(target);
  if (place) ::unlinkat(place->dir.get(), part_of(place->base).c_str(), 0);
}

base::result<part_file> part_file::start(const std::string& target, const part_origin& origin) {
  base::result<base::resolved_target> place = place_of(target);
  if (!place) return place.failure();
  const std::string name = part_of(place->base);
  // An old part is of no use any more, whatever it was.
  if (::unlinkat(place->dir.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return base::failed_call("unlink", errno);
  // O_EXCL makes this fail, not reuse the file, if the name has reappeared since the unlink.
  base::unique_fd part(::openat(place->dir.get(), name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!part) return base::failed_call("openat", errno);
  if (!write_origin(part.get(), origin)) {
    // Saved first, since unlinkat may overwrite errno.
    const int error = errno;
    ::unlinkat(place->dir.get(), name.c_str(), 0);
    return base::failed_call("fsetxattr", error);
  }
  return part_file(std::move(place->dir), std::move(place->base), std::move(part), 0);
}

base::result<part_file> part_file::resume(const std::string& target, const part_origin& origin) {
  base::result<base::resolved_target> place = place_of(target);
  if (!place) return place.failure();
  base::unique_fd part = open_part(place->dir.get(), part_of(place->base), O_RDWR);
  // What is no regular file of that name (a directory, a link) is no part either.
  if (!part) return base::failed_call("openat", errno == EISDIR || errno == ELOOP ? ESTALE : errno);
  // An empty optional differs from any origin, so a part without a readable mark is refused here
  // too.
  if (read_origin(part.get()) != origin) return base::failed_call("getxattr", ESTALE);
  // Gives the length and also places the next write: a part of 4096 bytes goes on at offset 4096.
  const off_t end = ::lseek(part.get(), 0, SEEK_END);
  if (end < 0) return base::failed_call("lseek", errno);
  return part_file(std::move(place->dir), std::move(place->base), std::move(part),
                   static_cast<std::uint64_t>(end));
}

bool part_file::commit() {
  if (!fd_) {
    errno = EBADF;
    return false;
  }
  struct stat target{};
  const bool exists = ::fstatat(dir_.get(), base_.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode);
  // Only the permission bits carry over, not set-user-ID, set-group-ID or sticky.
  const mode_t mode = exists ? target.st_mode & 0777 : new_file_mode();
  // Both need the open descriptor and come before the rename, so the target's name never shows a
  // file with the mark or the private 0600 mode.
  if (::fremovexattr(fd_.get(), part_origin_mark) != 0 || ::fchmod(fd_.get(), mode) != 0) return false;
  // close can report a late write error; checking it before the rename leaves the old target
  // untouched.
  if (::close(fd_.release()) != 0) return false;
  if (::renameat(dir_.get(), part_base().c_str(), dir_.get(), base_.c_str()) != 0) return false;
  // Makes a later discard do nothing.
  dir_.reset();
  return true;
}

void part_file::discard() {
  // Tests dir_, not fd_: after a failed commit the descriptor may be gone while the part is still
  // there to remove.
  if (!dir_) return;
  fd_.reset();
  ::unlinkat(dir_.get(), part_base().c_str(), 0);
  dir_.reset();
}

}  // namespace fsrv::client
