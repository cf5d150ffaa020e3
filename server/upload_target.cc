#include "server/upload_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace fsrv::server {

namespace {

upload_target refused_as(refusal_reason reason) {
  return {target_status::refused, std::nullopt, reason, {}};
}

upload_target failed(const char* call, int error) {
  return {target_status::failed, std::nullopt, {}, {call, error}};
}

}  // namespace

upload_target open_upload_target(const server_context& server, const char* name) {
  if (const std::optional<refusal_reason> refusal = check_new_name(name)) return refused_as(*refusal);
  base::resolved_target target =
      base::resolve_target(server.tree.root.get(), name, base::path_scope::beneath);
  if (target.status == base::open_status::outside) return refused_as(refusal_reason::outside);
  if (target.status == base::open_status::failed)
    return failed(target.failure.call, target.failure.error);
  // Another upload's temporary file is never replaced, nor one made under its name.
  const struct stat* const old = target.existing ? &*target.existing : nullptr;
  if (const std::optional<refusal_reason> refusal = check_servable(server, target.base, old))
    return refused_as(*refusal);
  std::optional<mode_t> mode;
  if (old) {
    // The old file is never written, but one that could not be is not replaced either.
    if (::faccessat(target.dir.get(), target.base.c_str(), W_OK, AT_EACCESS) != 0)
      return failed("faccessat", errno);
    if (base::sticky_directory_keeps(target.dir.get(), *old)) return failed("rename", EPERM);
    // The permission bits carry over, not set-user-ID and set-group-ID: new content must
    // not inherit the privileges given to the old.
    mode = old->st_mode & 0777;
  }
  std::optional<base::atomic_file> file =
      base::atomic_file::create(std::move(target.dir), target.base, mode);
  if (!file) return failed("openat", errno);
  return {target_status::ready, std::move(file), {}, {}};
}

}  // namespace fsrv::server
