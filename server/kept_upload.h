#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/atomic_file.h"
#include "base/error.h"
#include "base/unique_fd.h"

// Uploads that a cut connection does not cost: with UPLOAD_RESUME_TIMEOUT set, an upload
// is written into a keepable temporary file (base/atomic_file.h) whose name follows from
// the user and the target's name, so that the same user's next upload of that name, when
// it asks to resume, finds it at once and goes on from its size. It is hidden as every
// temporary file is (never listed, served nor uploaded to), and its tag says whose it is
// and how large the whole file is to be: another user, or the same name with another
// size, starts afresh.
namespace fsrv::server {

// What an upload that may be kept says of itself.
struct keep_request {
  std::string_view user;
  std::uint64_t size = 0;  // of the whole file
  bool resume = false;     // continue a kept upload of the name
};

// The kept file's name for user's upload of base_name in its directory:
// ".BASE.part-" and the first twelve hex digits of the SHA-256 of user, NUL, base_name.
// Empty when no digest could be had.
std::string kept_upload_name(std::string_view user, std::string_view base_name);
// Its tag: the size, user and base_name, each ended by a NUL.
std::string kept_upload_tag(std::string_view user, std::string_view base_name, std::uint64_t size);

struct keepable_upload {
  base::atomic_file file;
  std::uint64_t start = 0;  // the bytes it holds already, from a kept upload
};

// The temporary file of an upload of base_name into dir that may be kept: the kept one,
// its offset at its end, when keep asks to resume and there is one of this user, name and
// size, written less than keep_for ago; else a fresh keepable one (an old kept one of the
// name goes); else, where another session of the user writes that name now or the file
// system keeps no extended attributes, an ordinary temporary file, which is not kept.
// The error is the failing call's when no file can be had at all.
base::result<keepable_upload> open_keepable_upload(const base::unique_fd& dir,
                                                   const std::string& base_name,
                                                   std::optional<mode_t> mode,
                                                   const keep_request& keep,
                                                   std::chrono::seconds keep_for);

// After a cut: file is kept (closed in place, when keepable), and the kept files of its
// directory whose time has passed go. Returns the names of those removed.
std::vector<std::string> keep_cut_upload(base::atomic_file& file, std::chrono::seconds keep_for);

}  // namespace fsrv::server
