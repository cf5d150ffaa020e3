#include "server/served_tree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "server/config.h"
#include "server/output.h"

namespace {

void protect(served_tree& tree, const char* path) {
  struct stat st{};
  if (::fstatat(tree.root.get(), path, &st, 0) == 0)
    tree.protected_files.push_back({st.st_dev, st.st_ino});
}

}  // namespace

std::optional<served_tree> open_served_tree(const server_config& config) {
  served_tree tree;
  tree.root.reset(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!tree.root) {
    trace("\nopen: the working directory: %s\nExiting...\n", std::strerror(errno));
    return std::nullopt;
  }
  protect(tree, "config");
  protect(tree, config.password_file.c_str());
  return tree;
}
