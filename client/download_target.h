#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/unique_fd.h"
#include "client/part_file.h"

namespace fsrv::client {

// Where a download is written. A regular file (new or existing) is received into a
// temporary file beside it and takes its place only on commit, so that a failed download
// never costs the old file. An existing name that is not a regular file (a device, a
// FIFO, a link to one) is written directly: it cannot be replaced by a copy.
// A signal that ends the client removes a named temporary file first (an unnamed one goes
// with the process by itself): among the last words of base/signals.h, whose ending
// signals run_client takes.
//
// In a session that keeps parts, a download of a regular file is received into its part,
// NAME.part (client/part_file.h), in place of the temporary file: opened once the file
// header has said which of the server's files comes, and left where it is by a cut or a
// signal, to be continued.
// Where get NAME LOCAL puts the file, as cp does: into LOCAL, or, when LOCAL is a
// directory (or a link to one) or ends in '/', into NAME's last part in it.
std::string into_directory(const std::string& local, const std::string& name);

class download_target {
 public:
  // Opens the target for the name as typed, relative to the working directory, after
  // the checks that the commit would otherwise fail at the end: the failing call and its
  // errno for a directory that does not exist or takes no new file, an existing regular
  // file that may not be written or replaced (a sticky directory), or a name that cannot
  // be opened for writing (a directory).
  static base::result<download_target> open(const std::string& name);
  // The same checks for a download into the part of name; the part itself is opened by
  // start_part or resume_part. A name that is no regular file is opened as open does.
  static base::result<download_target> open_for_part(const std::string& name);

  // Whether the download goes into a part (a regular target, and open_for_part).
  bool takes_part() const { return part_mode_; }
  // A fresh part for the file origin names (an old part of ours goes). Where the file
  // system keeps no user xattrs, or the part's name is taken by a file that is
  // not ours, the temporary file that open makes instead, which nothing continues. The
  // failing call when neither can be had.
  base::result<void> start_part(const part_origin& origin);
  // The part again, at its end, when it came from origin: the bytes it holds.
  base::result<std::uint64_t> resume_part(const part_origin& origin);
  // A part is open, which a cut leaves in place.
  bool holds_part() const { return part_.has_value(); }

  // -1 once discarded, and before a part is opened.
  int fd() const;

  // Puts the received file in place. The call that failed when that fails (for the
  // temporary file, the chain its commit is, as "rename"); the old file is then left as
  // it was.
  base::result<void> commit();

  // Gives up the download now: the temporary file (or the part) is removed and nothing
  // is written any more; the old file stays as it was.
  void discard();
  // Gives up the download into a part now, but keeps the part, to be continued, cut back
  // to its first size bytes: false when it could not be cut back (what it holds is still
  // the file's, byte for byte, as the writes went in order).
  bool keep_part(std::uint64_t size);

 private:
  download_target() = default;

  std::string name_;
  bool part_mode_ = false;
  std::optional<part_file> part_;
  std::optional<base::atomic_file> temp_;
  base::unique_fd direct_;
};

}  // namespace fsrv::client
