#include "client/download_target.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace fsrv::client {

namespace {

// What the commit of a download into name needs, found before a byte moves: where it
// goes, and the permission bits of the regular file it replaces. nullopt mode and a
// direct descriptor for an existing name that is no regular file.
struct checked_target {
  base::resolved_target place;
  std::optional<mode_t> mode;
  base::unique_fd direct;
};

base::result<checked_target> check_target(const std::string& name) {
  base::result<base::resolved_target, base::path_error> resolved =
      base::resolve_target(AT_FDCWD, name, base::path_scope::anywhere);
  if (!resolved) {
    if (resolved.failure().kind == base::path_failure::foreign_link)
      return base::failed_because(
          "a link that another user owns in a sticky directory open to all: not followed");
    return resolved.failure().cause;
  }
  checked_target checked{std::move(*resolved), std::nullopt, {}};
  base::resolved_target& place = checked.place;
  if (place.existing) {
    if (!S_ISREG(place.existing->st_mode)) {
      // Written into in place, a FIFO or device of another user's would hand them the file.
      if (!S_ISDIR(place.existing->st_mode) &&
          base::planted_by_another(place.dir.get(), *place.existing))
        return base::failed_because(
            "another user's FIFO or device in a sticky directory open to all: not written");
      // What was resolved, not the name again: a link planted since is not followed.
      checked.direct.reset(::openat(place.dir.get(), place.base.c_str(),
                                    O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
      if (!checked.direct) return base::failed_call("open", errno);
      return checked;
    }
    // Renaming over a file would get past its missing write permission.
    if (::faccessat(place.dir.get(), place.base.c_str(), W_OK, AT_EACCESS) != 0)
      return base::failed_call("faccessat", errno);
    if (base::sticky_directory_keeps(place.dir.get(), *place.existing))
      return base::failed_call("rename", EPERM);
    checked.mode = place.existing->st_mode & 0777;
  }
  return checked;
}

}  // namespace

std::string into_directory(const std::string& local, const std::string& name) {
  const std::string last = name.substr(name.rfind('/') + 1);
  if (local.ends_with('/')) return local + last;
  // Its links followed as the download's own name would be: one that another user
  // planted is not, and the name is then refused as it stands.
  const base::result<base::resolved_target, base::path_error> resolved =
      base::resolve_target(AT_FDCWD, local, base::path_scope::anywhere);
  if (!resolved || !resolved->existing || !S_ISDIR(resolved->existing->st_mode)) return local;
  return local + "/" + last;
}

base::result<download_target> download_target::open(const std::string& name) {
  base::result<checked_target> checked = check_target(name);
  if (!checked) return checked.failure();
  download_target target;
  target.name_ = name;
  if (checked->direct) {
    target.direct_ = std::move(checked->direct);
    return target;
  }
  base::result<base::atomic_file> temp =
      base::atomic_file::create(std::move(checked->place.dir), checked->place.base, checked->mode);
  if (!temp) return temp.failure();
  target.temp_.emplace(std::move(*temp));
  return target;
}

base::result<download_target> download_target::open_for_part(const std::string& name) {
  base::result<checked_target> checked = check_target(name);
  if (!checked) return checked.failure();
  download_target target;
  target.name_ = name;
  if (checked->direct)
    target.direct_ = std::move(checked->direct);
  else
    target.part_mode_ = true;
  return target;
}

base::result<void> download_target::start_part(const part_origin& origin) {
  base::result<part_file> part = part_file::start(name_, origin);
  if (part) {
    part_.emplace(std::move(*part));
    return {};
  }
  if (part.failure().code != ENOTSUP && part.failure().code != EEXIST) return part.failure();
  base::result<download_target> plain = open(name_);
  if (!plain) return plain.failure();
  if (plain->temp_) temp_.emplace(std::move(*plain->temp_));
  return {};
}

base::result<std::uint64_t> download_target::resume_part(const part_origin& origin) {
  base::result<part_file> part = part_file::resume(name_, origin);
  if (!part) return part.failure();
  part_.emplace(std::move(*part));
  return part_->held();
}

int download_target::fd() const {
  if (part_) return part_->fd();
  if (temp_) return temp_->fd();
  return direct_ ? direct_.get() : -1;
}

base::result<void> download_target::commit() {
  if (part_) {
    base::result<void> done = part_->commit();
    part_.reset();
    return done;
  }
  if (!temp_) {
    if (direct_) return {};
    return base::failed_call("open", EBADF);
  }
  const bool done = temp_->commit();
  const int error = errno;
  temp_.reset();
  if (!done) return base::failed_call("rename", error);
  return {};
}

bool download_target::keep_part(std::uint64_t size) {
  if (!part_) return false;
  const bool shrunk = ::ftruncate(part_->fd(), static_cast<off_t>(size)) == 0;
  part_.reset();
  return shrunk;
}

void download_target::discard() {
  // Resetting a part merely closes it and leaves NAME.part to be continued, so its removal has to
  // be asked for first.
  if (part_) part_->discard();
  part_.reset();
  temp_.reset();
  direct_.reset();
}

}  // namespace fsrv::client
