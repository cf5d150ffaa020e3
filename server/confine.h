#pragma once

#include <string>
#include <string_view>

#include "base/path.h"
#include "server/session.h"

namespace fsrv::server {

// Opens path beneath root: the kernel refuses every resolution that leaves it (an
// absolute name, a ".." above it, a symbolic link out of it) as outside.
inline base::result<base::unique_fd, base::path_error> open_beneath(int root,
                                                                   const std::string& path,
                                                                   int flags) {
  return base::open_in(root, path, flags, base::path_scope::beneath);
}

// Copies a name into the login record's file name field. A name too long for the field
// is refused, never cut: a cut name would be another file.
bool take_file_name(login_record& login, std::string_view name);

// Why take_file_name refused a name, as the trace says it.
std::string name_too_long();

// Why a file name is refused, as the trace says it: "\nRefused - NAME REASON\n".
std::string refusal_text(const char* name, const char* reason);

inline constexpr const char* outside_reason = "leads outside the served directory";
inline constexpr const char* protected_reason = "is the configuration or the password file";
inline constexpr const char* not_regular_reason = "is not a regular file";
inline constexpr const char* temporary_reason = "is the temporary file of an upload";
inline constexpr const char* control_reason = "has a control character in its name";

// Whether the file open as fd, asked for as name, is the temporary file of an upload
// (base::is_temporary_name), by the name asked for or by the one it was reached by.
bool is_temporary_file(std::string_view name, int fd);

}  // namespace fsrv::server
