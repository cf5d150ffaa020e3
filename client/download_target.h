#pragma once

#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace fsrv::client {

// Where a download is written. A regular file (new or existing) is received into a
// temporary file beside it and takes its place only on commit, so that a failed download
// never costs the old file. An existing name that is not a regular file (a device, a
// FIFO, a link to one) is written directly: it cannot be replaced by a copy.
// A signal that ends the client removes a named temporary file first (an unnamed one goes
// with the process by itself): among the last words of base/signals.h, whose ending
// signals run_client takes.
class download_target {
 public:
  // Opens the target for the name as typed, relative to the working directory, after
  // the checks that the commit would otherwise fail at the end: the failing call and its
  // errno for a directory that does not exist or takes no new file, an existing regular
  // file that may not be written or replaced (a sticky directory), or a name that cannot
  // be opened for writing (a directory).
  static base::result<download_target> open(const std::string& name);

  // -1 once discarded.
  int fd() const;

  // Puts the received file in place. false with errno set when that fails; the old file
  // is then left as it was.
  bool commit();

  // Gives up the download now: the temporary file is removed and nothing is written any
  // more; the old file stays as it was.
  void discard();

 private:
  download_target() = default;

  std::optional<base::atomic_file> temp_;
  base::unique_fd direct_;
};

}  // namespace fsrv::client
