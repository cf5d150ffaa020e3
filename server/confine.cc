/*
 * Keeps the requested file name in the login record, words refusals for the trace, and tells
 * temporary files by their last path component.
 */
#include "server/confine.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "base/atomic_file.h"

#include "server/output.h"

namespace fsrv::server {

bool take_file_name(login_record& login, std::string_view name) {
  if (name.size() > field_capacity) return false;
  // Clears the whole field first, so no tail of a longer earlier name remains; a refused name
  // leaves the record untouched.
  std::memset(login.file_name, 0, sizeof login.file_name);
  std::memcpy(login.file_name, name.data(), name.size());
  return true;
}

std::string name_too_long() {
  return trace_text("\nFile name longer than %zu characters....\n", field_capacity);
}

std::string refusal_text(const char* name, const char* reason) {
  return trace_text("\nRefused - %s %s\n", shown(name).c_str(), reason);
}

namespace {

// "a/b//" gives "b"; "/" alone gives an empty name.
std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool is_temporary_file(std::string_view name, int fd) {
  if (base::is_temporary_name(last_component(name))) return true;
  char link[32];
  // The descriptor's link names the file actually opened, so a symbolic link with an ordinary name
  // is still caught.
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 && base::is_temporary_name(last_component({target, static_cast<std::size_t>(n)}));
}

}  // namespace fsrv::server
