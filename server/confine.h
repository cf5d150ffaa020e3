#pragma once

#include <string>
#include <string_view>

#include "protocol/unique_fd.h"
#include "server/session.h"

enum class open_status { opened, outside, failed };

struct opened_path {
  open_status status = open_status::failed;
  unique_fd fd;
  int error = 0;  // errno of the failing openat2
};

// Opens path as openat(root, path, flags) would, except that the kernel refuses every
// resolution that leaves root (an absolute name, a ".." above it, a symbolic link out of
// it): outside.
opened_path open_beneath(int root, const std::string& path, int flags);

// Copies a name into the login record's file name field. A name too long for the field
// is refused with a trace line, never cut: a cut name would be another file.
bool take_file_name(login_record& login, std::string_view name);

// Traces why a file name is refused: "\nRefused - NAME REASON\n".
void trace_refusal(const char* name, const char* reason);

inline constexpr const char* outside_reason = "leads outside the served directory";
inline constexpr const char* protected_reason = "is the configuration or the password file";
inline constexpr const char* not_regular_reason = "is not a regular file";
