#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error.h"
#include "base/unique_fd.h"

namespace fsrv::base {

// How far a name may lead: beneath confines every resolution to the starting directory
// (an absolute name, a ".." above it, a symbolic link out of it are refused); anywhere
// resolves as the system does.
enum class path_scope { beneath, anywhere };

// Why a name could not be opened: it leads outside the starting directory (beneath
// only), its last part is a link that is not followed (resolve_target), or a call failed.
enum class path_failure { outside, foreign_link, failed };
using path_error = classified_error<path_failure>;

// Opens path relative to dir_fd as openat would (O_CLOEXEC added), within scope. The
// error's call is "openat2".
result<unique_fd, path_error> open_in(int dir_fd, const std::string& path, int flags,
                                      path_scope scope);

// Where a file that is to be replaced by name lives. Symbolic links in the last
// component are followed (at most 40), so that the file a link names gets the content
// and the link stays; but, as the kernel's fs.protected_symlinks has it, a link in a
// sticky directory that everyone may write to (/tmp) only when this process or the
// directory's owner owns the link: another user may have planted it there to have our
// download overwrite a file of ours. Such a link is a foreign_link (EACCES, as the
// kernel refuses it), whatever the setting of the machine.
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
