#include "base/path.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

namespace fsrv::base {

namespace {

// As many links as the kernel follows in one resolution.
constexpr int max_link_hops = 40;

// The directory part of path with its slash, empty when there is none.
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// The text of the link open as link_fd (O_PATH), resolved against the link's own
// directory as path names it. nullopt with errno set when it cannot be read.
std::optional<std::string> follow_link(int link_fd, const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link_fd, "", target, sizeof target);
  if (n < 0) return std::nullopt;
  if (static_cast<std::size_t>(n) == sizeof target) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  const std::string text(target, static_cast<std::size_t>(n));
  if (text.starts_with('/')) return text;
  return directory_part(path) + text;
}

long system_openat2(int dir_fd, const char* path, const open_how* how) {
  return ::syscall(SYS_openat2, dir_fd, path, how, sizeof *how);
}

path_error failure(const char* call, int code) {
  return {path_failure::failed, failed_call(call, code)};
}

// Whether the link link (its status) in the directory dir (its status) may be followed by
// this process, by the kernel's rule for protected symlinks.
bool may_follow(const struct stat& link, const struct stat& dir) {
  if ((dir.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH)) return true;
  return link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// The directory that holds the last part of path.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  // Built in one expression: g++ 12 at -O2 and above flags assigning "/" afterwards with a
  // bogus -Wrestrict (GCC bug 105329).
  return slash == std::string::npos ? std::string(".")
         : slash == 0               ? std::string("/")
                                    : path.substr(0, slash);
}

// Has the kernel look path up afresh. A handle found by a lookup from its cache (a FUSE
// file system keeps names for a second) stays stale for as long as the cache holds it,
// however often the name is opened again without asking the file system; a look at the
// name itself that finds the handle stale makes the kernel ask the file system again
// (its LOOKUP_REVAL), and the cache then holds what is there now. Its answer is of no
// use beyond that.
void look_again_by_name(int dir_fd, const std::string& path, path_scope scope) {
  result<unique_fd, path_error> holder = open_in(dir_fd, directory_of(path), O_PATH | O_DIRECTORY, scope);
  if (!holder) return;
  const std::size_t slash = path.rfind('/');
  const std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
  struct stat st{};
  static_cast<void>(::fstatat(holder->get(), last.c_str(), &st, AT_SYMLINK_NOFOLLOW));
}

// One resolution of name; nullopt when what it found went stale before it was looked at.
std::optional<result<resolved_target, path_error>> resolve_once(int dir_fd, const std::string& name,
                                                                path_scope scope) {
  std::string path = name;
  std::optional<struct stat> existing;
  for (int hop = 0;; ++hop) {
    if (hop == max_link_hops) return failure("openat2", ELOOP);
    result<unique_fd, path_error> node = open_in(dir_fd, path, O_PATH | O_NOFOLLOW, scope);
    if (!node) {
      if (node.failure().kind == path_failure::failed && node.failure().cause.code == ENOENT)
        break;
      if (node.failure().kind == path_failure::failed && node.failure().cause.code == ESTALE)
        return std::nullopt;
      return node.failure();
    }
    struct stat st{};
    if (calls_on_names().fstat(node->get(), &st) != 0) {
      const int code = errno;
      if (!went_stale(code)) return failure("fstat", code);
      look_again_by_name(dir_fd, path, scope);
      return std::nullopt;
    }
    if (!S_ISLNK(st.st_mode)) {
      existing = st;
      break;
    }
    result<unique_fd, path_error> holder =
        open_in(dir_fd, directory_of(path), O_PATH | O_DIRECTORY, scope);
    if (!holder) return holder.failure();
    struct stat dir{};
    if (::fstat(holder->get(), &dir) != 0) return failure("fstat", errno);
    if (!may_follow(st, dir)) return path_error{path_failure::foreign_link, failed_call("openat2", EACCES)};
    std::optional<std::string> next = follow_link(node->get(), path);
    if (!next) {
      const int code = errno;
      if (went_stale(code)) return std::nullopt;
      return failure("readlinkat", code);
    }
    path = std::move(*next);
  }
  const std::size_t slash = path.rfind('/');
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  // Such a name that exists is a directory, which the caller refuses as it sees fit.
  if (!existing && (base.empty() || base == "." || base == ".."))
    return failure("rename", EISDIR);
  result<unique_fd, path_error> dir = open_in(dir_fd, directory_of(path), O_PATH | O_DIRECTORY, scope);
  if (!dir) return dir.failure();
  return resolved_target{std::move(*dir), std::move(base), existing};
}

}  // namespace

name_calls& calls_on_names() {
  static name_calls calls{system_openat2, ::fstat, ::faccessat};
  return calls;
}

result<unique_fd, path_error> open_in(int dir_fd, const std::string& path, int flags,
                                      path_scope scope) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  if (scope == path_scope::beneath) how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // EAGAIN: a rename elsewhere raced with the resolution of a "..": the kernel asks for
  // another try. ESTALE: another host replaced what the lookup found.
  long fd = -1;
  for (int attempt = 0, stale = 0; attempt < 16; ++attempt) {
    fd = calls_on_names().openat2(dir_fd, path.c_str(), &how);
    if (fd >= 0) break;
    if (errno == ESTALE && stale++ < stale_retries) continue;
    if (errno != EINTR && errno != EAGAIN) break;
  }
  if (fd >= 0) return unique_fd(static_cast<int>(fd));
  const int code = errno;
  if (scope == path_scope::beneath && code == EXDEV)
    return path_error{path_failure::outside, failed_call("openat2", code)};
  return failure("openat2", code);
}

result<resolved_target, path_error> resolve_target(int dir_fd, const std::string& name,
                                                   path_scope scope) {
  for (int attempt = 0; attempt < stale_retries; ++attempt)
    if (std::optional<result<resolved_target, path_error>> found = resolve_once(dir_fd, name, scope))
      return std::move(*found);
  return failure("fstat", ESTALE);
}

bool planted_by_another(int dir_fd, const struct stat& node) {
  struct stat dir{};
  if (::fstat(dir_fd, &dir) != 0) return true;
  return !may_follow(node, dir);
}

bool sticky_directory_keeps(int dir_fd, const struct stat& old) {
  struct stat dir{};
  if (::fstat(dir_fd, &dir) != 0 || !(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = ::geteuid();
  return me != 0 && me != old.st_uid && me != dir.st_uid;
}

}  // namespace fsrv::base
