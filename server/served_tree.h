#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <vector>

#include "base/unique_fd.h"

namespace fsrv::server {

// Device and inode of a file, which name it by whatever path it is reached.
struct file_identity {
  dev_t dev = 0;
  ino_t ino = 0;
};

// The directory the server serves, taken at start-up, and the files in it that are
// never served nor overwritten (the configuration and the password file).
struct served_tree {
  base::unique_fd root;
  std::vector<file_identity> protected_files;
};

struct server_config;

// Whether st is the configuration or the password file, by whatever name it was reached.
// The two files are looked at afresh as well, since either may have been replaced since
// start-up.
bool is_protected_file(const served_tree& tree, const server_config& config,
                       const struct stat& st);

// The identities is_protected_file goes by, as they are now: taken once for many files
// (the entries of a listing), each then checked without a call of its own.
std::vector<file_identity> protected_identities(const served_tree& tree,
                                                const server_config& config);
bool is_among(const std::vector<file_identity>& ids, const struct stat& st);

// Takes the working directory and the identities of the protected files, with a trace
// line on failure. nullopt when the working directory cannot be opened.
std::optional<served_tree> open_served_tree(const server_config& config);

}  // namespace fsrv::server
