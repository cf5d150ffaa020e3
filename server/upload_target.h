#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

#include "protocol/atomic_file.h"
#include "protocol/unique_fd.h"
#include "server/session.h"

// Where an upload goes: a temporary file in the target's directory, to be renamed over
// the target once the whole stream is in.
struct upload_target {
  unique_fd dir;  // declared first: it outlives file, which borrows it
  std::optional<atomic_file> file;
};

// Prepares the upload of name beneath the served directory, or traces why it is refused:
// a name outside the tree, a protected, non-regular or unwritable target, a directory
// that does not exist or takes no new file. A symbolic link in the tree is followed, so
// that the file it names is replaced and the link stays. A replaced file's permission
// bits carry over to the new one.
std::optional<upload_target> open_upload_target(const server_context& server,
                                                const char* name);
