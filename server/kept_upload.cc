#include "server/kept_upload.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/sha256.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

// Each attempt below hands over a descriptor of its own, so dir stays open for the next.
base::unique_fd duplicate(const base::unique_fd& fd) {
  return base::unique_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
}

// A watch for the end of the writer that holds name in dir: its close (a cut keeps the
// file and closes it), or the name going (the upload was stored, or discarded). Invalid
// where inotify or /proc cannot be had: then nobody is waited for.
base::unique_fd watch_writer(int dir, const std::string& name) {
  base::unique_fd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!watch) return {};
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
  if (::inotify_add_watch(watch.get(), path.c_str(),
                          IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW) < 0)
    return {};
  return watch;
}

// How often a holder is looked at again while it is waited for: one on another host (a
// tree shared over the network) lets go with no word from inotify here, which sees only
// this machine's closes; its lock is seen from everywhere.
constexpr std::chrono::milliseconds look_again_every{100};

// Waits until watch tells of an event, or look_again_every has gone, up to deadline;
// false at the deadline.
bool wait_for_event(const base::unique_fd& watch, std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{watch.get(), POLLIN, 0};
  const int ready = ::poll(&p, 1, static_cast<int>(std::min(left, look_again_every).count()));
  if (ready < 0) return false;
  if (ready == 0) return true;  // time to look again
  alignas(inotify_event) char events[4096];
  while (::read(watch.get(), events, sizeof events) > 0) {
  }
  return true;
}

// Whether another process holds name in dir (its lock), seen through a descriptor open
// for reading alone, whose close the watch does not take for the holder's.
bool held(int dir, const std::string& name) {
  const base::unique_fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  return fd && ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool held_by_another(const base::error& why) {
  return std::strcmp(why.call, "flock") == 0 && why.code == EWOULDBLOCK;
}

}  // namespace

std::string kept_upload_name(std::string_view user, std::string_view base_name) {
  std::string key(user);
  // Without the NUL, user "ab" with "c" and user "a" with "bc" would share a digest.
  key.push_back('\0');
  key.append(base_name);
  const std::optional<base::sha256_digest> d =
      base::sha256_of({reinterpret_cast<const unsigned char*>(key.data()), key.size()});
  if (!d) return {};
  // Twelve hex digits, as the random names of other temporary files have.
  const std::string digits(base::hex(*d).data(), 12);
  return "." + std::string(base_name) + ".part-" + digits;
}

// The size is in the tag but not in the name: uploads of 500 and 600 bytes to one target share a
// file name and differ here.
std::string kept_upload_tag(std::string_view user, std::string_view base_name, std::uint64_t size) {
  std::string tag = std::to_string(size);
  tag.push_back('\0');
  tag.append(user);
  tag.push_back('\0');
  tag.append(base_name);
  tag.push_back('\0');
  return tag;
}

std::optional<keepable_upload> take_kept_upload(const base::unique_fd& dir,
                                                const std::string& base_name,
                                                std::optional<mode_t> mode,
                                                const keep_request& keep,
                                                std::chrono::seconds keep_for) {
  const std::string name = kept_upload_name(keep.user, base_name);
  if (name.empty() || !keep.resume) return std::nullopt;
  const std::string tag = kept_upload_tag(keep.user, base_name, keep.size);
  const auto deadline = std::chrono::steady_clock::now() + keep.wait_for_holder;
  bool told = false;
  // A few tries for the races with other sessions, and one look at the holder for each
  // look_again_every of the wait.
  const long long tries = 16 + keep.wait_for_holder / look_again_every;
  for (long long attempt = 0; attempt < tries; ++attempt) {
    base::result<base::atomic_file> kept =
        base::atomic_file::take_kept(duplicate(dir), base_name, name, mode, tag, keep_for);
    if (kept) {
      struct stat st{};
      if (::fstat(kept->fd(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= keep.size)
        return keepable_upload{std::move(*kept), static_cast<std::uint64_t>(st.st_size)};
      // Larger than the whole file is to be: of no use. It goes, a fresh one takes its
      // name.
      kept->discard();
      return std::nullopt;
    }
    if (!held_by_another(kept.failure()) || keep.wait_for_holder.count() <= 0) return std::nullopt;
    // Watched only after the try, whose own descriptor open for writing closed, and then
    // looked at once more, so that a holder that let go meanwhile is not waited for.
    const base::unique_fd watch = watch_writer(dir.get(), name);
    if (!watch) return std::nullopt;
    if (!held(dir.get(), name)) continue;
    if (!told) {
      trace("\nThe kept upload of %s is held by another session - waiting up to %lld ms for it\n",
            shown(base_name).c_str(), static_cast<long long>(keep.wait_for_holder.count()));
      told = true;
    }
    if (!wait_for_event(watch, deadline)) return std::nullopt;
  }
  return std::nullopt;
}

base::result<keepable_upload> open_fresh_upload(const base::unique_fd& dir,
                                                const std::string& base_name,
                                                std::optional<mode_t> mode,
                                                const keep_request& keep) {
  const std::string name = kept_upload_name(keep.user, base_name);
  if (!name.empty()) {
    base::result<base::atomic_file> fresh = base::atomic_file::create_keepable(
        duplicate(dir), base_name, name, mode, kept_upload_tag(keep.user, base_name, keep.size));
    if (fresh) return keepable_upload{std::move(*fresh), 0};
    const int error = fresh.failure().code;
    if (error != EEXIST && error != ENOTSUP) return fresh.failure();
  }
  base::result<base::atomic_file> plain = base::atomic_file::create(duplicate(dir), base_name, mode);
  if (!plain) return plain.failure();
  return keepable_upload{std::move(*plain), 0};
}

base::result<keepable_upload> open_keepable_upload(const base::unique_fd& dir,
                                                   const std::string& base_name,
                                                   std::optional<mode_t> mode,
                                                   const keep_request& keep,
                                                   std::chrono::seconds keep_for) {
  if (std::optional<keepable_upload> kept = take_kept_upload(dir, base_name, mode, keep, keep_for))
    return std::move(*kept);
  return open_fresh_upload(dir, base_name, mode, keep);
}

cut_upload_end keep_cut_upload(base::atomic_file& file, std::chrono::seconds keep_for) {
  const bool kept = file.keep();
  return {kept, base::remove_stale_temporary_files_in(file.directory(), keep_for)};
}

void drop_kept_upload(int dir, std::string_view user, std::string_view base_name) {
  const std::string name = kept_upload_name(user, base_name);
  if (!name.empty()) base::release_kept(dir, name);
}

void warn_if_uploads_cannot_be_kept(int root, std::chrono::seconds keep_for) {
  if (keep_for.count() <= 0 || ::fgetxattr(root, base::kept_mark, nullptr, 0) >= 0) return;
  const int error = errno;
  if (error != ENOTSUP) return;
  report("Warning: UPLOAD_RESUME_TIMEOUT does nothing: the served directory keeps no user "
         "extended attributes (%s), so no cut upload is kept and every upload starts from "
         "its first byte\n",
         std::strerror(error));
}

namespace {

// Directory entries looked at in one step of the sweep: a few milliseconds of the accept
// loop.
constexpr std::size_t sweep_step = 1024;

// The longest time between two sweeps.
constexpr std::chrono::seconds longest_sweep_interval{60};

}  // namespace

kept_upload_sweeper::kept_upload_sweeper(int root, std::chrono::seconds keep_for)
    : root_(root), keep_for_(keep_for),
      next_(std::chrono::steady_clock::now() + std::min(keep_for, longest_sweep_interval)) {}

int kept_upload_sweeper::due_in() const {
  if (keep_for_.count() <= 0) return -1;
  if (walk_) return 0;
  const auto left =
      std::chrono::ceil<std::chrono::milliseconds>(next_ - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

void kept_upload_sweeper::run_if_due() {
  if (due_in() != 0) return;
  if (!walk_) walk_.emplace(root_, keep_for_);
  for (const std::string& gone : walk_->step(sweep_step))
    trace("\nRemoved the leftover upload file %s\n", shown(gone).c_str());
  if (!walk_->done()) return;
  walk_.reset();
  next_ = std::chrono::steady_clock::now() + std::min(keep_for_, longest_sweep_interval);
}

}  // namespace fsrv::server
