#include "server/served_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "server/config.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

// The names of the protected files, relative to the served directory (the others may be
// absolute): the configuration, the password file, the TLS certificate and key, and the
// key that signs session cookies (whoever read it could sign any). An unset path is
// empty, which names no file.
std::array<const char*, 5> protected_paths(const server_config& config) {
  return {"config", config.password_file.c_str(), config.tls_cert.c_str(), config.tls_key.c_str(),
          config.http_cookie_key_file.c_str()};
}

std::optional<file_identity> identity_of(int root, const char* path) {
  struct stat st{};
  if (::fstatat(root, path, &st, 0) != 0) return std::nullopt;
  return file_identity{st.st_dev, st.st_ino};
}

bool same_file(const file_identity& id, const struct stat& st) {
  return id.dev == st.st_dev && id.ino == st.st_ino;
}

}  // namespace

std::vector<file_identity> protected_identities(const served_tree& tree,
                                                const server_config& config) {
  std::vector<file_identity> ids = tree.protected_files;
  for (const char* path : protected_paths(config))
    if (const std::optional<file_identity> now = identity_of(tree.root.get(), path))
      ids.push_back(*now);
  return ids;
}

bool is_among(const std::vector<file_identity>& ids, const struct stat& st) {
  for (const file_identity& id : ids)
    if (same_file(id, st)) return true;
  return false;
}

bool is_protected_file(const served_tree& tree, const server_config& config,
                       const struct stat& st) {
  return is_among(protected_identities(tree, config), st);
}

std::optional<served_tree> open_served_tree(const server_config& config) {
  served_tree tree;
  tree.root.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tree.root) {
    trace("\nopen: the working directory: %s\nExiting...\n", std::strerror(errno));
    return std::nullopt;
  }
  for (const char* path : protected_paths(config))
    if (const std::optional<file_identity> id = identity_of(tree.root.get(), path))
      tree.protected_files.push_back(*id);
  return tree;
}

}  // namespace fsrv::server
