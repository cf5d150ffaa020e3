#include "server/upload_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "base/path.h"

namespace fsrv::server {

namespace {

upload_target refused_as(refusal_reason reason) {
  return {target_status::refused, std::nullopt, reason, {}};
}

upload_target failed(base::error error) {
  return {target_status::failed, std::nullopt, {}, std::move(error)};
}

upload_target failed(const char* call, int error) { return failed(base::failed_call(call, error)); }

}  // namespace

upload_target open_upload_target(const server_context& server, const char* name,
                                 const std::optional<keep_request>& keep,
                                 const upload_admission& admit) {
  if (const std::optional<refusal_reason> refusal = check_new_name(name)) return refused_as(*refusal);
  // The old file may go between its lookup and the look at its permissions, as another
  // host's replacement of it makes it go: the name is then resolved again, and an old file
  // gone for good is simply none.
  std::optional<base::resolved_target> found;
  for (int attempt = 0; !found && attempt < base::stale_retries; ++attempt) {
    base::result<base::resolved_target, base::path_error> resolved =
        base::resolve_target(server.tree.root.get(), name, base::path_scope::beneath);
    if (!resolved) {
      if (resolved.failure().kind == base::path_failure::outside)
        return refused_as(refusal_reason::outside);
      return failed(resolved.failure().cause);
    }
    const base::resolved_target& target = *resolved;
    // Another upload's temporary file is never replaced, nor one made under its name.
    const struct stat* const old = target.existing ? &*target.existing : nullptr;
    if (const std::optional<refusal_reason> refusal = check_servable(server, target.base, old))
      return refused_as(*refusal);
    // The old file is never written, but one that could not be is not replaced either.
    if (old && base::calls_on_names().faccessat(target.dir.get(), target.base.c_str(), W_OK,
                                                AT_EACCESS) != 0) {
      const int error = errno;
      if (base::went_stale(error)) continue;
      return failed("faccessat", error);
    }
    found = std::move(*resolved);
  }
  if (!found) return failed("faccessat", ESTALE);
  base::resolved_target& target = *found;
  const struct stat* const old = target.existing ? &*target.existing : nullptr;
  std::optional<mode_t> mode;
  if (old) {
    if (base::sticky_directory_keeps(target.dir.get(), *old)) return failed("rename", EPERM);
    // The permission bits carry over, not set-user-ID and set-group-ID: new content must
    // not inherit the privileges given to the old.
    mode = old->st_mode & 0777;
  }
  const std::chrono::seconds keep_for(server.config.upload_resume_timeout);
  const bool keepable = keep && keep_for.count() > 0;
  // The kept upload to resume is taken first, since the admission depends on where it
  // starts; a refusal closes it again untouched.
  std::optional<keepable_upload> kept =
      keepable ? take_kept_upload(target.dir, target.base, mode, *keep, keep_for) : std::nullopt;
  if (admit) {
    if (std::optional<tree_refusal> refusal = admit(target.dir.get(), kept ? kept->start : 0)) {
      if (kept) kept->file.keep();
      return {target_status::turned_away, std::nullopt, {}, {}, 0, std::move(*refusal)};
    }
  }
  const auto ready = [old](base::atomic_file file, std::uint64_t start) {
    upload_target made{target_status::ready, std::move(file), {}, {}, start};
    made.replaces = old != nullptr;
    return made;
  };
  if (kept) return ready(std::move(kept->file), kept->start);
  if (keepable) {
    base::result<keepable_upload> fresh = open_fresh_upload(target.dir, target.base, mode, *keep);
    if (!fresh) return failed(fresh.failure());
    return ready(std::move(fresh->file), 0);
  }
  base::result<base::atomic_file> file =
      base::atomic_file::create(std::move(target.dir), target.base, mode);
  if (!file) return failed(file.failure());
  return ready(std::move(*file), 0);
}

}  // namespace fsrv::server
