#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace fsrv::base {

// A temporary file beside its target that becomes the target only on commit, by rename,
// so that readers see the old file or the whole new one, never a torn one. Removed on
// destruction unless committed. It owns the descriptor of the directory it lives in.
// Where the file system allows, the file has no name until commit (O_TMPFILE), so that
// a process killed meanwhile leaves nothing behind; elsewhere it is a hidden file named
// ".NAME.part-" and twelve hex digits.
class atomic_file {
 public:
  // Creates an empty temporary file in the directory dir, to become base_name there.
  // mode is given to the file as it is; without one it gets 0666 less the umask, as a
  // new file would. nullopt with errno set when it cannot be created.
  static std::optional<atomic_file> create(unique_fd dir, const std::string& base_name,
                                           std::optional<mode_t> mode);

  atomic_file(atomic_file&& other) noexcept;
  atomic_file& operator=(atomic_file&&) = delete;
  atomic_file(const atomic_file&) = delete;
  atomic_file& operator=(const atomic_file&) = delete;
  ~atomic_file();

  int fd() const { return fd_.get(); }

  // Closes the file and renames it over the target. false with errno set when the close
  // or the rename fails; the temporary file is then removed.
  bool commit();

  // Removes the temporary file now.
  void discard();

 private:
  atomic_file(unique_fd dir, std::string temp_name, std::string base_name, unique_fd fd)
      : dir_(std::move(dir)), temp_name_(std::move(temp_name)),
        base_name_(std::move(base_name)), fd_(std::move(fd)) {}

  // Names the unnamed file by a fresh temporary name in its directory.
  bool link_unnamed();

  unique_fd dir_;
  std::string temp_name_;  // empty while the file has no name
  std::string base_name_;
  unique_fd fd_;
  bool done_ = false;
};

}  // namespace fsrv::base
