#pragma once

#include <functional>
#include <optional>

#include "base/atomic_file.h"
#include "base/error.h"
#include "server/handler.h"
#include "server/kept_upload.h"
#include "server/servable.h"

namespace fsrv::server {

enum class target_status { ready, refused, failed, turned_away };

struct upload_target {
  target_status status = target_status::failed;
  std::optional<base::atomic_file> file;  // ready
  refusal_reason refusal{};               // refused: why
  base::error failure;                    // failed: the call and its errno
  std::uint64_t start = 0;                // ready: the bytes it holds already (resumed)
  tree_refusal turned{};                  // turned_away: the admission's refusal
  bool replaces = false;                  // ready: a file of the name is there to replace
};

// What an upload must pass before its temporary file is made, given the directory it goes
// into and the byte it would start from (what a kept upload it resumes holds, else 0):
// nullopt, or the refusal, which leaves a kept upload of the name as it was.
using upload_admission = std::function<std::optional<tree_refusal>(int dir, std::uint64_t start)>;

// Prepares the upload of name beneath the served directory: a temporary file in the
// target's directory, to be renamed over the target once the whole stream is in. Refused
// for a name check_new_name refuses, a name outside the tree, and a target
// check_servable refuses; failed for an unwritable target and a directory that does not
// exist or takes no new file. A symbolic link in the tree is followed, so that the
// file it names is replaced and the link stays. A replaced file's permission bits carry
// over to the new one. With keep, when the server keeps cut uploads
// (UPLOAD_RESUME_TIMEOUT), the temporary file is one that may be kept
// (open_keepable_upload), and a kept one is taken up again when keep asks to resume.
// Turned away, with nothing made and nothing kept touched, when admit refuses.
upload_target open_upload_target(const server_context& server, const char* name,
                                 const std::optional<keep_request>& keep = std::nullopt,
                                 const upload_admission& admit = {});

}  // namespace fsrv::server
