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
  // How long a resume waits for another session that holds the kept upload: one whose
  // connection was just cut keeps it a moment later, once it has written what had
  // reached it.
  std::chrono::milliseconds wait_for_holder{0};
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

// The kept upload that keep asks to resume, its offset at its end: one of this user,
// name and size, written less than keep_for ago (held by another session, it is waited
// for up to keep.wait_for_holder). nullopt when there is none; nothing else is touched.
std::optional<keepable_upload> take_kept_upload(const base::unique_fd& dir,
                                                const std::string& base_name,
                                                std::optional<mode_t> mode,
                                                const keep_request& keep,
                                                std::chrono::seconds keep_for);

// A fresh temporary file of an upload of base_name into dir that may be kept (an old kept
// one of the name goes); else, where another session of the user writes that name now or
// the file system keeps no user xattrs, an ordinary temporary file, which is not
// kept. The error is the failing call's when no file can be had at all.
base::result<keepable_upload> open_fresh_upload(const base::unique_fd& dir,
                                                const std::string& base_name,
                                                std::optional<mode_t> mode,
                                                const keep_request& keep);

// The two in turn: the kept upload to resume, else a fresh one.
base::result<keepable_upload> open_keepable_upload(const base::unique_fd& dir,
                                                   const std::string& base_name,
                                                   std::optional<mode_t> mode,
                                                   const keep_request& keep,
                                                   std::chrono::seconds keep_for);

// After a cut: file is kept (closed in place, when keepable and no whole upload of its
// name has been stored meanwhile), and the kept files of its directory whose time has
// passed go.
struct cut_upload_end {
  bool kept = false;
  std::vector<std::string> removed;  // the names of the expired ones
};
cut_upload_end keep_cut_upload(base::atomic_file& file, std::chrono::seconds keep_for);

// Once a whole upload of base_name by user has been stored in dir, what was kept of an
// earlier one goes, so that no later resume continues a stale part: at once, or, while a
// session whose connection was cut still holds it, at that session's end.
void drop_kept_upload(int dir, std::string_view user, std::string_view base_name);

// With UPLOAD_RESUME_TIMEOUT set, a warning on the error output at start when the served
// directory keeps no user xattrs: no cut upload can be kept there.
void warn_if_uploads_cannot_be_kept(int root, std::chrono::seconds keep_for);

// The server's own timer for the kept uploads whose time has passed: a sweep of the whole
// tree (as at start) every keep_for, at most every minute, taken a bounded number of
// entries at a time so that the accept loop goes on between steps. Each file removed is
// traced.
class kept_upload_sweeper {
 public:
  kept_upload_sweeper(int root, std::chrono::seconds keep_for);
  // Milliseconds until the next step is due, for poll: -1 when none is kept, so never.
  int due_in() const;
  // A step of the sweep, when one is due.
  void run_if_due();

 private:
  int root_;
  std::chrono::seconds keep_for_;
  std::chrono::steady_clock::time_point next_;
  std::optional<base::stale_file_sweep> walk_;  // the sweep under way
};

}  // namespace fsrv::server
