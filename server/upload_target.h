#pragma once

#include <optional>

#include "base/atomic_file.h"
#include "server/session.h"

namespace fsrv::server {

// Prepares the upload of name beneath the served directory: a temporary file in the
// target's directory, to be renamed over the target once the whole stream is in. nullopt
// when the upload is refused, with the reason traced: a name outside the tree, a
// protected, non-regular or unwritable target, a directory that does not exist or takes
// no new file. A symbolic link in the tree is followed, so that the file it names is
// replaced and the link stays. A replaced file's permission bits carry over to the new one.
std::optional<base::atomic_file> open_upload_target(const server_context& server,
                                                    const char* name);

}  // namespace fsrv::server
