#include "base/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <utility>

#include "base/signals.h"

namespace fsrv::base {

namespace {

constexpr std::string_view part_infix = ".part-";
constexpr std::size_t suffix_digits = 12;

std::string temp_name_for(const std::string& base_name) {
  unsigned char random[suffix_digits / 2] = {};
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    const auto pid = static_cast<unsigned>(::getpid());
    for (unsigned i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(pid >> (i * 4));
  }
  char suffix[16];
  std::snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1],
                random[2], random[3], random[4], random[5]);
  return "." + base_name + std::string(part_infix) + suffix;
}

mode_t default_file_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

// Unnamed files can be given a name only through their /proc/self/fd link (linkat with
// AT_EMPTY_PATH needs a capability); without /proc (a bare chroot) files are named from
// the start.
bool can_name_unnamed_files() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

// Errors of O_TMPFILE that mean the file system has no unnamed files.
bool lacks_unnamed_files(int error) {
  return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// The named temporary files of this process, where its last words find them: a slot is
// free, being filled, or live (its name exists, or may, in its directory). The ending
// signals are held off while a name comes or goes, so that the last words never see a
// name that is not yet, or no longer, in its slot.
enum slot_state : int { slot_free, slot_filling, slot_live };

struct temp_slot {
  std::atomic<int> state{slot_free};
  int dir = -1;
  char name[NAME_MAX + 1] = {};
};

// A process writes one upload or download at a time; a few more slots spare. A file
// that finds no slot is left to remove_stale_temporary_files.
temp_slot slots[8];
static_assert(std::atomic<int>::is_always_lock_free);

int take_slot(int dir, const std::string& name) {
  if (name.size() > NAME_MAX) return -1;
  for (int i = 0; i < static_cast<int>(std::size(slots)); ++i) {
    int expected = slot_free;
    if (!slots[i].state.compare_exchange_strong(expected, slot_filling)) continue;
    slots[i].dir = dir;
    std::memcpy(slots[i].name, name.c_str(), name.size() + 1);
    slots[i].state.store(slot_live);
    return i;
  }
  return -1;
}

void free_slot(int& slot) {
  if (slot >= 0) slots[slot].state.store(slot_free);
  slot = -1;
}

// The last words of a process that a signal ends: its named temporary files go first.
void remove_named_files() {
  for (temp_slot& s : slots)
    if (s.state.load() == slot_live) ::unlinkat(s.dir, s.name, 0);
}

// Registered before main, and so the oldest of the last words: the others run before it.
const last_words removal_on_ending_signals(remove_named_files);

bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Locks a temporary file that was just made as name in dir. false when a sweep of
// another process took it meanwhile (it holds the lock, or has already removed the
// name): the caller makes another. Where the file system has no locks, the file stays
// unlocked, and no sweep can take it either.
bool lock_fresh(int fd, int dir, const char* name) {
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat mine{};
  struct stat named{};
  return ::fstat(fd, &mine) == 0 && ::fstatat(dir, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(mine, named);
}

// Whether the file open as fd is a temporary file this process's user made: marked, and
// its own. A file of that name that anyone else made (copied in by hand, say) has no
// mark; an upload cannot give one.
bool made_here(int fd, const struct stat& st) {
  return st.st_uid == ::geteuid() && ::fgetxattr(fd, temporary_mark, nullptr, 0) >= 0;
}

// Whether the file open as fd, last written at st's time, is a kept file still to be
// kept: written less than keep_for ago.
bool still_kept(int fd, const struct stat& st, std::chrono::seconds keep_for) {
  if (keep_for.count() <= 0 || ::fgetxattr(fd, kept_mark, nullptr, 0) < 0) return false;
  const auto written = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  return std::chrono::system_clock::now() < written + keep_for;
}

// A temporary file in dir that this process's user made, no process holds and that is
// not a kept file still to be kept: removed, true.
bool remove_if_stale(int dir, const char* name, std::chrono::seconds keep_for) {
  const unique_fd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (!made_here(fd.get(), st) || still_kept(fd.get(), st, keep_for)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // Still the file that was locked, not one made meanwhile under the same name.
  struct stat now{};
  return ::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(st, now) &&
         ::unlinkat(dir, name, 0) == 0;
}

// Whether the kept file open as fd carries exactly tag.
bool tagged(int fd, std::string_view tag) {
  char value[1024];
  const ssize_t n = ::fgetxattr(fd, kept_mark, value, sizeof value);
  return n >= 0 && std::string_view(value, static_cast<std::size_t>(n)) == tag;
}

}  // namespace

bool is_temporary_name(std::string_view name) {
  const std::size_t tail = part_infix.size() + suffix_digits;
  if (name.size() < 2 + tail || name[0] != '.') return false;
  const std::string_view end = name.substr(name.size() - tail);
  if (!end.starts_with(part_infix)) return false;
  for (const char c : end.substr(part_infix.size()))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

result<atomic_file> atomic_file::create(unique_fd dir, const std::string& base_name,
                                        std::optional<mode_t> mode) {
  unique_fd opened;
  std::string temp;  // stays empty for an unnamed file
  int slot = -1;
  if (can_name_unnamed_files()) {
    opened.reset(::openat(dir.get(), ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (!opened && !lacks_unnamed_files(errno)) return failed_call("openat", errno);
    // Locked now, so that its name, when it gets one at commit, is never swept.
    if (opened) ::flock(opened.get(), LOCK_EX | LOCK_NB);
  }
  for (int attempt = 0; !opened && attempt < 16; ++attempt) {
    temp = temp_name_for(base_name);
    const ending_signals_held held;
    opened.reset(::openat(dir.get(), temp.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!opened && errno != EEXIST) return failed_call("openat", errno);
    if (opened && !lock_fresh(opened.get(), dir.get(), temp.c_str())) opened.reset();
    if (opened) slot = take_slot(dir.get(), temp);
  }
  if (!opened) return failed_call("openat", EEXIST);
  // Where the file system keeps no such attribute, the file stays unmarked: should this
  // process be killed, it is left for good (never listed nor served), not swept.
  const bool marked = !temp.empty() && ::fsetxattr(opened.get(), temporary_mark, "1", 1, 0) == 0;
  atomic_file file(std::move(dir), std::move(temp), base_name, std::move(opened));
  file.slot_ = slot;
  file.marked_ = marked;
  file.mode_ = mode.value_or(default_file_mode());
  return file;
}

atomic_file::atomic_file(atomic_file&& other) noexcept
    : dir_(std::move(other.dir_)), temp_name_(std::move(other.temp_name_)),
      base_name_(std::move(other.base_name_)), fd_(std::move(other.fd_)),
      slot_(std::exchange(other.slot_, -1)), mode_(other.mode_), marked_(other.marked_),
      keepable_(other.keepable_), done_(std::exchange(other.done_, true)) {}

atomic_file::~atomic_file() { discard(); }

void atomic_file::discard() {
  if (done_) return;
  done_ = true;
  fd_.reset();
  if (!temp_name_.empty()) ::unlinkat(dir_.get(), temp_name_.c_str(), 0);
  free_slot(slot_);
}

bool atomic_file::keep() {
  // A whole upload of the name, stored meanwhile, took the mark away: what this file
  // holds is of no use any more.
  if (!keepable_ || done_ || ::fgetxattr(fd_.get(), kept_mark, nullptr, 0) < 0) {
    discard();
    return false;
  }
  done_ = true;
  fd_.reset();
  return true;
}

void release_kept(int dir, const std::string& temp_name) {
  const unique_fd fd(::openat(dir, temp_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat st{};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !made_here(fd.get(), st) ||
      ::fgetxattr(fd.get(), kept_mark, nullptr, 0) < 0)
    return;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
    // Still the file that was locked, not one made meanwhile under the same name.
    struct stat now{};
    if (::fstatat(dir, temp_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(st, now))
      ::unlinkat(dir, temp_name.c_str(), 0);
    return;
  }
  // Its writer holds it: without the mark, it goes with that writer's cut in place of
  // being kept.
  ::fremovexattr(fd.get(), kept_mark);
}

result<atomic_file> atomic_file::create_keepable(unique_fd dir, const std::string& base_name,
                                                 const std::string& temp_name,
                                                 std::optional<mode_t> mode, std::string_view tag) {
  unique_fd opened;
  for (int attempt = 0; attempt < 2 && !opened; ++attempt) {
    opened.reset(::openat(dir.get(), temp_name.c_str(),
                          O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!opened && errno != EEXIST) return failed_call("openat", errno);
    // An old file of the name that nobody writes goes: the new one takes its place.
    if (!opened && !remove_if_stale(dir.get(), temp_name.c_str(), std::chrono::seconds(0)))
      break;
  }
  if (!opened || !lock_fresh(opened.get(), dir.get(), temp_name.c_str()))
    return failed_call("openat", EEXIST);
  if (::fsetxattr(opened.get(), temporary_mark, "1", 1, 0) != 0 ||
      ::fsetxattr(opened.get(), kept_mark, tag.data(), tag.size(), 0) != 0) {
    const int error = errno;
    ::unlinkat(dir.get(), temp_name.c_str(), 0);
    return failed_call("fsetxattr", error);
  }
  atomic_file file(std::move(dir), temp_name, base_name, std::move(opened));
  file.marked_ = true;
  file.keepable_ = true;
  file.mode_ = mode.value_or(default_file_mode());
  return file;
}

result<atomic_file> atomic_file::take_kept(unique_fd dir, const std::string& base_name,
                                           const std::string& temp_name,
                                           std::optional<mode_t> mode, std::string_view tag,
                                           std::chrono::seconds keep_for) {
  unique_fd opened(::openat(dir.get(), temp_name.c_str(),
                            O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!opened) return failed_call("openat", errno);
  struct stat st{};
  if (::fstat(opened.get(), &st) != 0) return failed_call("fstat", errno);
  if (!S_ISREG(st.st_mode) || !made_here(opened.get(), st) || !tagged(opened.get(), tag) ||
      !still_kept(opened.get(), st, keep_for))
    return failed_call("openat", ENOENT);
  if (::flock(opened.get(), LOCK_EX | LOCK_NB) != 0) return failed_call("flock", errno);
  // Still the file that was locked, not one made meanwhile under the same name.
  struct stat named{};
  if (::fstatat(dir.get(), temp_name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !same_inode(st, named))
    return failed_call("openat", ENOENT);
  if (::fcntl(opened.get(), F_SETFL, O_RDWR) != 0) return failed_call("fcntl", errno);
  if (::lseek(opened.get(), 0, SEEK_END) < 0) return failed_call("lseek", errno);
  atomic_file file(std::move(dir), temp_name, base_name, std::move(opened));
  file.marked_ = true;
  file.keepable_ = true;
  file.mode_ = mode.value_or(default_file_mode());
  return file;
}

bool atomic_file::link_unnamed() {
  char link[32];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd_.get());
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = temp_name_for(base_name_);
    if (::linkat(AT_FDCWD, link, dir_.get(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      temp_name_ = std::move(temp);
      slot_ = take_slot(dir_.get(), temp_name_);
      return true;
    }
    if (errno != EEXIST) return false;
  }
  errno = EEXIST;
  return false;
}

bool atomic_file::commit(bool sync) {
  if (done_) {
    errno = EINVAL;
    return false;
  }
  bool renamed = false;
  // The mark goes while the file is still its owner's to write (the mode it takes may
  // not let the owner write it), and the mode before the flush, so that both are on disk
  // with the content.
  // A keepable file may have lost its mark already (release_kept): it is stored all the
  // same, a whole upload like the one that took the mark.
  if ((!keepable_ || ::fremovexattr(fd_.get(), kept_mark) == 0 || errno == ENODATA) &&
      (!marked_ || ::fremovexattr(fd_.get(), temporary_mark) == 0) &&
      ::fchmod(fd_.get(), mode_) == 0 && (!sync || ::fsync(fd_.get()) == 0)) {
    const ending_signals_held held;
    // An unnamed file gets a hidden name only now, whole, just before it takes the
    // target's: no listing ever shows it partly written.
    renamed = (!temp_name_.empty() || link_unnamed()) && ::close(fd_.release()) == 0 &&
              ::renameat(dir_.get(), temp_name_.c_str(), dir_.get(), base_name_.c_str()) == 0;
    if (renamed) {
      done_ = true;
      free_slot(slot_);
    }
  }
  if (!renamed) {
    const int err = errno;
    discard();
    errno = err;
    return false;
  }
  if (!sync) return true;
  // The directory holds the new name; it is on disk only once the directory is.
  const unique_fd dir(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return dir && ::fsync(dir.get()) == 0;
}

stale_file_sweep::stale_file_sweep(int root, std::chrono::seconds keep_for, std::size_t depth)
    : keep_for_(keep_for), depth_(depth) {
  enter(unique_fd(::openat(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)), "");
}

void stale_file_sweep::enter(unique_fd dir, std::string prefix) {
  if (!dir) return;
  std::unique_ptr<DIR, dir_closer> stream(::fdopendir(dir.get()));
  if (!stream) return;
  dir.release();
  open_.push_back({std::move(stream), std::move(prefix)});
}

std::vector<std::string> stale_file_sweep::step(std::size_t budget) {
  std::vector<std::string> removed;
  while (budget > 0 && !open_.empty()) {
    DIR* const dir = open_.back().dir.get();
    const dirent* entry = ::readdir(dir);
    if (!entry) {
      open_.pop_back();
      continue;
    }
    --budget;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    const int fd = ::dirfd(dir);
    if (entry->d_type == DT_DIR || entry->d_type == DT_UNKNOWN) {
      unique_fd sub(::openat(fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (sub) {
        if (open_.size() <= depth_) enter(std::move(sub), open_.back().prefix + entry->d_name + "/");
        continue;
      }
    }
    if (is_temporary_name(name) && remove_if_stale(fd, entry->d_name, keep_for_))
      removed.push_back(open_.back().prefix + entry->d_name);
  }
  return removed;
}

std::vector<std::string> remove_stale_temporary_files(int root, std::chrono::seconds keep_for) {
  return stale_file_sweep(root, keep_for).step(std::numeric_limits<std::size_t>::max());
}

std::vector<std::string> remove_stale_temporary_files_in(int dir, std::chrono::seconds keep_for) {
  return stale_file_sweep(dir, keep_for, 0).step(std::numeric_limits<std::size_t>::max());
}

}  // namespace fsrv::base
