#pragma once

#include <sys/stat.h>

#include <cerrno>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

struct open_how;

namespace fsrv::base {

// The calls by which names are looked up here and by those who go on from a lookup. On a
// file system shared between hosts they fail when another host replaced or removed the
// file at that moment: ESTALE for what a lookup had found, ENOENT for a handle opened a
// moment before. They go through this table so that a test can have them fail so on any
// file system; it holds the system's own calls unless a test replaced them.
struct name_calls {
  long (*openat2)(int dir_fd, const char* path, const open_how* how);
  int (*fstat)(int fd, struct stat* st);
  int (*faccessat)(int dir_fd, const char* path, int mode, int flags);
};
name_calls& calls_on_names();

// How many times a name is looked up again when what was found under it went stale
// meanwhile (ESTALE, or a handle that finds its file gone): each time is a replacement by
// another host, which does not go on for ever.
inline constexpr int stale_retries = 8;

// Whether a call on a handle opened a moment before failed because the file went away
// meanwhile, as another host's replacement makes it: the name is worth looking up again.
inline bool went_stale(int code) { return code == ESTALE || code == ENOENT; }

// How far a name may lead: beneath confines every resolution to the starting directory
// (an absolute name, a ".." above it, a symbolic link out of it are refused); anywhere
// resolves as the system does.
enum class path_scope { beneath, anywhere };

// Why a name could not be opened: it leads outside the starting directory (beneath
// only), its last part is a link that is not followed (resolve_target), or a call failed.
enum class path_failure { outside, foreign_link, failed };
using path_error = classified_error<path_failure>;

// Opens path relative to dir_fd as openat would (O_CLOEXEC added), within scope. The
// error's call is "openat2". A lookup that went stale (ESTALE) is made again, up to
// stale_retries times.
result<unique_fd, path_error> open_in(int dir_fd, const std::string& path, int flags,
                                      path_scope scope);

// Where a file that is to be replaced by name lives. Symbolic links in the last
// component are followed (at most 40), so that the file a link names gets the content
// and the link stays; but, as the kernel's fs.protected_symlinks has it, a link in a
// sticky directory that everyone may write to (/tmp) only when this process or the
// directory's owner owns the link: another user may have planted it there to have our
// download overwrite a file of ours. Such a link is a foreign_link (EACCES, as the
// kernel refuses it), whatever the setting of the machine. When what it found goes stale
// before it is looked at (another host replaced or removed it), the name is resolved
// again, up to stale_retries times: a file removed meanwhile is then simply not there.
struct resolved_target {
  unique_fd dir;                        // the directory that holds it (O_PATH)
  std::string base;                     // its name there
  std::optional<struct stat> existing;  // the file now there, if there is one
};
result<resolved_target, path_error> resolve_target(int dir_fd, const std::string& name,
                                                   path_scope scope);

// Whether node, found in the directory dir_fd, stands in a sticky directory that everyone
// may write to and is owned by neither this process nor the directory's owner (root
// included, as the kernel's fs.protected_fifos has it for a FIFO): another user may have
// planted it there to be written what was meant for a file of ours. True as well when
// the directory cannot be looked at.
bool planted_by_another(int dir_fd, const struct stat& node);

// Whether a rename over the existing file old in the directory dir_fd would be refused
// because the directory is sticky and this process owns neither of them (root aside).
bool sticky_directory_keeps(int dir_fd, const struct stat& old);

}  // namespace fsrv::base
