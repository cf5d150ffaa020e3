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

// Whether what has a part's name may be taken for the user's own part, to be continued
// or replaced: the user's, and for a regular file with one link and no permission for the
// group or others. Anything else may have been planted by another user in a shared
// directory to have our download written into a file of theirs (or, by a link, of ours),
// and is left as it is: never opened for writing, never removed.
bool own_part(const struct stat& st) {
  if (st.st_uid != ::geteuid()) return false;
  return !S_ISREG(st.st_mode) || (st.st_nlink == 1 && (st.st_mode & 077) == 0);
}

// The user's own part in dir (own_part), opened without following a link: a regular file,
// or nothing, with errno EISDIR for what is no regular file and EPERM for what is not the
// user's own. It is opened for writing only once it has been seen to be the user's own,
// and only that very file.
base::unique_fd open_part(int dir, const std::string& name, int flags) {
  constexpr int always = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
  base::unique_fd seen(::openat(dir, name.c_str(), O_RDONLY | O_NONBLOCK | always));
  struct stat st{};
  if (!seen || ::fstat(seen.get(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode) || !own_part(st)) {
    errno = S_ISREG(st.st_mode) ? EPERM : EISDIR;
    return {};
  }
  if ((flags & O_ACCMODE) == O_RDONLY) return seen;
  base::unique_fd fd(::openat(dir, name.c_str(), flags | always));
  struct stat again{};
  if (!fd || ::fstat(fd.get(), &again) != 0) return {};
  if (again.st_dev != st.st_dev || again.st_ino != st.st_ino || !own_part(again)) {
    errno = EPERM;
    return {};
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
  const std::string name = part_of(place->base);
  struct stat st{};
  if (::fstatat(place->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (!own_part(st)) return found_part{static_cast<std::uint64_t>(st.st_size), std::nullopt, false};
  const base::unique_fd part = open_part(place->dir.get(), name, O_RDONLY);
  if (!part || ::fstat(part.get(), &st) != 0) return std::nullopt;
  return found_part{static_cast<std::uint64_t>(st.st_size), read_origin(part.get())};
}

void part_file::remove(const std::string& target) {
  base::result<base::resolved_target> place = place_of(target);
  if (!place) return;
  const std::string name = part_of(place->base);
  struct stat st{};
  if (::fstatat(place->dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && own_part(st))
    ::unlinkat(place->dir.get(), name.c_str(), 0);
}

base::result<part_file> part_file::start(const std::string& target, const part_origin& origin) {
  base::result<base::resolved_target> place = place_of(target);
  if (!place) return place.failure();
  const std::string name = part_of(place->base);
  // An old part of ours is of no use any more, whatever it was; what is not ours stays.
  struct stat old{};
  if (::fstatat(place->dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!own_part(old)) return base::failed_call("openat", EEXIST);
    if (::unlinkat(place->dir.get(), name.c_str(), 0) != 0 && errno != ENOENT) {
      // A directory of ours in the way stays, as what is not ours does: the download goes
      // without a part.
      if (errno == EISDIR) return base::failed_call("openat", EEXIST);
      return base::failed_call("unlink", errno);
    }
  }
  base::unique_fd part(::openat(place->dir.get(), name.c_str(),
                                O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!part) return base::failed_call("openat", errno);
  if (!write_origin(part.get(), origin)) {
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
  // What is no regular file of that name (a directory, a link), or not the user's own, is
  // no part either.
  if (!part)
    return base::failed_call(
        "openat", errno == EISDIR || errno == ELOOP || errno == EPERM ? ESTALE : errno);
  if (read_origin(part.get()) != origin) return base::failed_call("getxattr", ESTALE);
  const off_t end = ::lseek(part.get(), 0, SEEK_END);
  if (end < 0) return base::failed_call("lseek", errno);
  return part_file(std::move(place->dir), std::move(place->base), std::move(part),
                   static_cast<std::uint64_t>(end));
}

base::result<void> part_file::commit() {
  if (!fd_) return base::failed_call("commit", EBADF);
  struct stat target{};
  const bool exists = ::fstatat(dir_.get(), base_.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode);
  const mode_t mode = exists ? target.st_mode & 0777 : new_file_mode();
  if (::fremovexattr(fd_.get(), part_origin_mark) != 0) return base::failed_call("fremovexattr", errno);
  if (::fchmod(fd_.get(), mode) != 0) return base::failed_call("fchmod", errno);
  if (::close(fd_.release()) != 0) return base::failed_call("close", errno);
  if (::renameat(dir_.get(), part_base().c_str(), dir_.get(), base_.c_str()) != 0)
    return base::failed_call("rename", errno);
  dir_.reset();
  return {};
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
