#pragma once

#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/unique_fd.h"

namespace fsrv::client {

// Where a download is written. A regular file (new or existing) is received into a
// temporary file beside it and takes its place only on commit, so that a failed download
// never costs the old file. An existing name that is not a regular file (a device, a
// FIFO, a link to one) is written directly: it cannot be replaced by a copy.
class download_target {
 public:
  // Opens the target for the name as typed, relative to the working directory. nullopt
  // with errno set when it cannot be created; an existing regular file that may not be
  // written is not replaced either (EACCES).
  static std::optional<download_target> open(const std::string& name);

  int fd() const { return temp_ ? temp_->fd() : direct_.get(); }

  // Puts the received file in place. false with errno set when that fails; the old file
  // is then left as it was.
  bool commit() { return temp_ ? temp_->commit() : true; }

 private:
  download_target() = default;

  std::optional<base::atomic_file> temp_;
  base::unique_fd direct_;
};

}  // namespace fsrv::client
