#include "server/servable.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/atomic_file.h"
#include "base/text.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

using protocol::reason_code;

// The words of each refusal_reason and what a client is told, in its order.
struct reason_words {
  const char* text;
  reason_code code;
};

constexpr reason_words reason_texts[] = {
    {"leads outside the served directory", reason_code::outside},
    {"has a control character in its name", reason_code::invalid_name},
    // A name no upload may take and no download may read while the upload is on.
    {"is the temporary file of an upload", reason_code::invalid_name},
    {"is not a regular file", reason_code::not_regular},
    {"is the configuration or the password file", reason_code::protected_file},
    // Only the plain protocol, whose streams end at the marker, refuses such content.
    {"holds the end marker and cannot cross the connection intact", reason_code::internal},
};

std::string_view last_component(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Whether the file asked for as name (open as fd, or -1) is an upload's temporary file
// (base::is_temporary_name), by the name asked for or by the one it was reached by.
bool is_temporary_file(std::string_view name, int fd) {
  if (base::is_temporary_name(last_component(name))) return true;
  if (fd < 0) return false;
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[4096];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 && base::is_temporary_name(last_component({target, static_cast<std::size_t>(n)}));
}

}  // namespace

std::string refusal_text(std::string_view name, refusal_reason reason) {
  return trace_text("\nRefused - %s %s\n", shown(name).c_str(),
                    reason_texts[static_cast<std::size_t>(reason)].text);
}

reason_code reason_code_of(refusal_reason reason) {
  return reason_texts[static_cast<std::size_t>(reason)].code;
}

reason_code reason_code_of(const tree_refusal& refusal) {
  if (refusal.rule) return reason_code_of(*refusal.rule);
  if (refusal.limit)
    return *refusal.limit == upload_limit::too_large ? reason_code::too_large : reason_code::no_space;
  return reason_code_of_error(refusal.error);
}

reason_code reason_code_of_error(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
      return reason_code::not_found;
    case EACCES:
    case EPERM:
    case EROFS:
      return reason_code::permission;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return reason_code::no_space;
    case ENAMETOOLONG:
      return reason_code::name_too_long;
    default:
      return reason_code::internal;
  }
}

std::optional<refusal_reason> check_new_name(std::string_view name) {
  if (base::has_control_characters(name)) return refusal_reason::control_character;
  return std::nullopt;
}

std::optional<refusal_reason> check_servable(const server_context& server, std::string_view name,
                                             const struct stat* st, int fd) {
  if (is_temporary_file(name, fd)) return refusal_reason::temporary;
  if (!st) return std::nullopt;
  if (!S_ISREG(st->st_mode)) return refusal_reason::not_regular;
  if (is_protected_file(server.tree, server.config, *st)) return refusal_reason::protected_file;
  return std::nullopt;
}

protected_files::protected_files(const server_context& server)
    : ids_(protected_identities(server.tree, server.config)) {}

bool protected_files::hold(const struct stat& st) const {
  return S_ISREG(st.st_mode) && is_among(ids_, st);
}

}  // namespace fsrv::server
