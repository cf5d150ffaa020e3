#include "server/upload_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "server/confine.h"
#include "server/output.h"

namespace {

// As many links as the kernel follows in one resolution.
constexpr int max_link_hops = 40;

void trace_open_error(const char* name) { trace("\nError opening the file - %s\n", name); }

// The directory part of path with its slash, empty when there is none.
std::string directory_part(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string base_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// In a sticky directory only the owner of a file or of the directory replaces the file
// (root aside); the rename would otherwise fail after the whole stream had been taken.
bool sticky_keeps(int dir_fd, const struct stat& old) {
  struct stat dir{};
  if (::fstat(dir_fd, &dir) != 0 || !(dir.st_mode & S_ISVTX)) return false;
  const uid_t me = ::geteuid();
  return me != 0 && me != old.st_uid && me != dir.st_uid;
}

// The temporary file for path, in its directory opened beneath root; old is the file it
// replaces, if there is one.
std::optional<upload_target> in_directory(int root, const char* name, const std::string& path,
                                          const struct stat* old) {
  const std::string base = base_of(path);
  if (base.empty() || base == "." || base == "..") {
    trace_open_error(name);
    return std::nullopt;
  }
  const std::string dir_path = directory_part(path);
  opened_path dir = open_beneath(root, dir_path.empty() ? "." : dir_path, O_PATH | O_DIRECTORY);
  if (dir.status != open_status::opened) {
    if (dir.status == open_status::outside) trace_refusal(name, outside_reason);
    else trace_open_error(name);
    return std::nullopt;
  }
  if (old && sticky_keeps(dir.fd.get(), *old)) {
    trace_open_error(name);
    return std::nullopt;
  }
  // The permission bits carry over, not set-user-ID and set-group-ID: new content must
  // not inherit the privileges given to the old.
  std::optional<mode_t> mode;
  if (old) mode = old->st_mode & 0777;
  std::optional<atomic_file> file = atomic_file::create(dir.fd.get(), base, mode);
  if (!file) {
    trace_open_error(name);
    return std::nullopt;
  }
  return upload_target{std::move(dir.fd), std::move(file)};
}

// The text of the link at path, read through its O_PATH descriptor, resolved against the
// link's own directory; nullopt for a link that cannot be read.
std::optional<std::string> follow_link(int link_fd, const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlinkat(link_fd, "", target, sizeof target);
  if (n < 0 || static_cast<std::size_t>(n) == sizeof target) return std::nullopt;
  const std::string text(target, static_cast<std::size_t>(n));
  // An absolute link is left to open_beneath, which refuses it as outside.
  if (text.starts_with('/')) return text;
  return directory_part(path) + text;
}

}  // namespace

std::optional<upload_target> open_upload_target(const server_context& server,
                                                const char* name) {
  const int root = server.tree.root.get();
  std::string path = name;
  for (int hop = 0; hop < max_link_hops; ++hop) {
    opened_path node = open_beneath(root, path, O_PATH | O_NOFOLLOW);
    if (node.status == open_status::outside) {
      trace_refusal(name, outside_reason);
      return std::nullopt;
    }
    if (node.status == open_status::failed) {
      if (node.error == ENOENT) return in_directory(root, name, path, nullptr);
      trace_open_error(name);
      return std::nullopt;
    }
    struct stat st{};
    if (::fstat(node.fd.get(), &st) != 0) {
      trace("\nRefused - %s: fstat: %s\n", name, std::strerror(errno));
      return std::nullopt;
    }
    if (S_ISLNK(st.st_mode)) {
      std::optional<std::string> next = follow_link(node.fd.get(), path);
      if (!next) {
        trace_open_error(name);
        return std::nullopt;
      }
      path = std::move(*next);
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      trace_refusal(name, not_regular_reason);
      return std::nullopt;
    }
    if (is_protected_file(server.tree, server.config, st)) {
      trace_refusal(name, protected_reason);
      return std::nullopt;
    }
    // The old file is never written, but one that could not be is not replaced either.
    if (open_beneath(root, path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY).status !=
        open_status::opened) {
      trace_open_error(name);
      return std::nullopt;
    }
    return in_directory(root, name, path, &st);
  }
  trace_open_error(name);
  return std::nullopt;
}
