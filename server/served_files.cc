#include "server/served_files.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base/atomic_file.h"
#include "server/confine.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

// The next entry; nullptr at the end or on an error, which then sets error.
dirent* next_entry(DIR* dir, int& error) {
  errno = 0;
  dirent* entry = ::readdir(dir);
  error = entry ? 0 : errno;
  return entry;
}

// The first letter `ls -l` shows for a file of mode.
char type_letter(mode_t mode) {
  if (S_ISREG(mode)) return '-';
  if (S_ISDIR(mode)) return 'd';
  if (S_ISLNK(mode)) return 'l';
  if (S_ISFIFO(mode)) return 'p';
  if (S_ISSOCK(mode)) return 's';
  if (S_ISCHR(mode)) return 'c';
  if (S_ISBLK(mode)) return 'b';
  return '?';
}

// Whether a file the server never serves is what the entry is or leads to. st: the entry
// itself.
bool never_served(const protected_files& never, int dir_fd, const char* name,
                  const struct stat& st) {
  if (S_ISREG(st.st_mode)) return never.hold(st);
  struct stat target{};
  return S_ISLNK(st.st_mode) && ::fstatat(dir_fd, name, &target, 0) == 0 && never.hold(target);
}

// Whether an upload of size bytes that starts from start may begin, before a byte of it
// moves: not when it is larger than MAX_UPLOAD_SIZE or than the space left on dir's file
// system.
std::optional<tree_refusal> admission_of(const server_config& config, const char* name,
                                         std::uint64_t size, int dir, std::uint64_t start) {
  const std::string traced = shown(name);
  const auto size_text = static_cast<unsigned long long>(size);
  if (config.max_upload_size && size > *config.max_upload_size)
    return tree_refusal{std::nullopt, upload_limit::too_large, 0,
                        trace_text("\nRefused - %s of %llu bytes is larger than MAX_UPLOAD_SIZE (%llu)\n",
                                   traced.c_str(), size_text,
                                   static_cast<unsigned long long>(*config.max_upload_size))};
  // The space an unprivileged writer may still take, in the file system's blocks. One
  // that counts no blocks at all (ramfs) has no size to run out of here.
  struct statvfs fs{};
  if (::fstatvfs(dir, &fs) != 0) {
    report_error("fstatvfs", errno);
  } else if (const std::uint64_t unit = fs.f_frsize; unit != 0 && fs.f_blocks != 0) {
    const std::uint64_t rest = size - std::min(start, size);
    const std::uint64_t blocks = rest / unit + (rest % unit != 0 ? 1 : 0);
    const unsigned long long available = fs.f_bavail;
    if (blocks > available)
      return tree_refusal{std::nullopt, upload_limit::no_space, 0,
                          trace_text("\nRefused - %s of %llu bytes is larger than the space left "
                                     "(%llu bytes)\n",
                                     traced.c_str(), size_text, available * unit)};
  }
  return std::nullopt;
}

// Reserves the room the rest of an upload of size bytes, from start, will take in file,
// before a byte of it moves: uploads that start together then each have their room or are
// refused at once, where a look at the free space lets them all begin and all but one run
// out. Where the file system reserves nothing ahead (EOPNOTSUPP), the look at the free
// space made at admission is all there is.
std::optional<tree_refusal> reserve_room(const base::atomic_file& file, const char* name,
                                         std::uint64_t size, std::uint64_t start) {
  if (size <= start) return std::nullopt;
  // The size stays what was written: a cut upload is kept, and resumed, by what it holds.
  if (::fallocate(file.fd(), FALLOC_FL_KEEP_SIZE, static_cast<off_t>(start),
                  static_cast<off_t>(size - start)) == 0)
    return std::nullopt;
  const int error = errno;
  if (error == EOPNOTSUPP || error == ENOSYS) return std::nullopt;
  // ENOSPC and EDQUOT tell the client "no space", as every error does by its errno.
  return tree_refusal{std::nullopt, std::nullopt, error,
                      trace_text("\nRefused - %s of %llu bytes: no room for it - fallocate: %s\n",
                                 shown(name).c_str(), static_cast<unsigned long long>(size),
                                 std::strerror(error))};
}

// How long a resumed upload waits for the session that still holds its kept part: one
// whose connection was cut keeps it once it has written what had reached it (what its
// client had sent, and an orphaned socket's last bytes). Well within a client's reply
// timeout.
constexpr std::chrono::seconds holder_wait{5};

}  // namespace

upload_target open_for_upload(const server_context& server, const char* name, const char* user,
                              const std::optional<declared_upload>& declared) {
  if (!declared) return open_upload_target(server, name);
  const keep_request keep{user, declared->size, declared->may_resume, holder_wait};
  upload_target target =
      open_upload_target(server, name, keep, [&server, name, &declared](int dir, std::uint64_t start) {
        return admission_of(server.config, name, declared->size, dir, start);
      });
  if (target.status == target_status::ready)
    if (std::optional<tree_refusal> refusal = reserve_room(*target.file, name, declared->size, target.start)) {
      // A kept part that was taken up stays kept, as a refusal of its admission leaves it.
      if (target.start > 0 && target.file->keepable())
        target.file->keep();
      else
        target.file->discard();
      return {target_status::turned_away, std::nullopt, {}, {}, 0, std::move(*refusal)};
    }
  return target;
}

served_listing::served_listing(int dir_fd) : dir_fd_(dir_fd) {
  base::unique_fd fd(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    failure_ = trace_text("\nCannot list the working directory - openat: %s\n", std::strerror(errno));
    return;
  }
  dir_.reset(::fdopendir(fd.get()));
  if (!dir_) {
    failure_ = trace_text("\nCannot list the working directory - fdopendir: %s\n",
                          std::strerror(errno));
    return;
  }
  fd.release();  // the handle owns it now
  // Without it every file of a listing of names is looked at.
  if (struct stat dir{}; ::fstat(dir_fd_, &dir) == 0) dir_dev_ = dir.st_dev;
}

int served_listing::for_each_entry(const std::function<bool(const dirent&)>& take) {
  if (!dir_) return 0;
  int error = 0;
  for (const dirent* entry = next_entry(dir_.get(), error); entry;
       entry = next_entry(dir_.get(), error)) {
    if (base::is_temporary_name(entry->d_name)) continue;
    if (!take(*entry)) return 0;
  }
  return error;
}

int served_listing::for_each_name(const std::function<bool(std::string_view)>& take) {
  return for_each_entry([&](const dirent& entry) { return take(std::string_view(entry.d_name)); });
}

int served_listing::for_each_served_name(const protected_files& never,
                                         const std::function<bool(std::string_view)>& take) {
  return for_each_entry([&](const dirent& entry) {
    struct stat st{};
    if (entry.d_type == DT_LNK || entry.d_type == DT_UNKNOWN || !dir_dev_) {
      if (::fstatat(dir_fd_, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          never_served(never, dir_fd_, entry.d_name, st))
        return true;
    } else if (entry.d_type == DT_REG) {
      // The directory names the file's inode: a file of the directory's own file system
      // (a mount point is a directory, not a file).
      st.st_mode = S_IFREG;
      st.st_dev = *dir_dev_;
      st.st_ino = entry.d_ino;
      if (never.hold(st)) return true;
    }
    return take(std::string_view(entry.d_name));
  });
}

// What a listing shows of a file, and what tells a protected one, asked of the file
// system and nothing more: a cached answer will do (a listing is a glance, not a sync).
constexpr unsigned listing_statx_mask = STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_INO;

// The details of a listing's files are taken a batch of names at a time, in this many
// threads: on 100,000 files of a warm ext4 directory here, one thread took 0.19 s, two
// 0.12 s, four 0.07 s, eight 0.045 s. A batch too small to pay for the threads is looked
// at by the listing's own.
constexpr std::size_t stat_batch = 1024;
constexpr std::size_t stat_threads = 4;
constexpr std::size_t threaded_batch = 64;

struct looked_file {
  int error = 0;  // of statx, 0 when it answered
  struct statx sx{};
};

// Looks at each of names, relative to dir_fd, into looks (as many), the i-th name in thread
// i mod stat_threads.
void look_at(int dir_fd, const std::vector<std::string>& names, std::vector<looked_file>& looks) {
  const auto share = [&](std::size_t first, std::size_t step) {
    for (std::size_t i = first; i < names.size(); i += step) {
      looked_file& l = looks[i];
      l.error = ::statx(dir_fd, names[i].c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_DONT_SYNC,
                        listing_statx_mask, &l.sx) == 0
                    ? 0
                    : errno;
    }
  };
  std::size_t threads = names.size() < threaded_batch ? 1 : stat_threads;
  std::vector<std::jthread> helpers;
  // std::jthread tells of a thread it could not start only by throwing: then this one
  // looks at every name (again), once those started have ended.
  try {
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(share, t, threads);
  } catch (const std::system_error&) {
    helpers.clear();
    threads = 1;
  }
  share(0, threads);
}

int served_listing::for_each_file(const protected_files& never,
                                  const std::function<bool(const listed_file&)>& take) {
  std::vector<std::string> names;
  std::vector<looked_file> looks(stat_batch);
  bool more = true;
  // Hands on the batch in the directory's order, once it has been looked at.
  const auto hand_on = [&] {
    look_at(dir_fd_, names, looks);
    for (std::size_t i = 0; i < names.size() && more; ++i) {
      const char* path = names[i].c_str();
      listed_file file{names[i]};
      const looked_file& l = looks[i];
      if (l.error == 0) {
        struct stat st{};
        st.st_mode = l.sx.stx_mode;
        st.st_dev = makedev(l.sx.stx_dev_major, l.sx.stx_dev_minor);
        st.st_ino = l.sx.stx_ino;
        file.type = type_letter(st.st_mode);
        file.size = l.sx.stx_size;
        file.mtime = l.sx.stx_mtime.tv_sec;
        if (never_served(never, dir_fd_, path, st)) continue;
      } else if (l.error == ENOENT) {
        continue;  // gone since the directory named it
      }
      more = take(file);
    }
    names.clear();
  };
  const int error = for_each_entry([&](const dirent& entry) {
    names.emplace_back(entry.d_name);
    if (names.size() == stat_batch) hand_on();
    return more;
  });
  if (more && !names.empty()) hand_on();
  return error;
}

download_opening open_for_download(const server_context& server, const char* name) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway. A
  // file that another host replaced as it was opened may be gone by the look at it: the
  // name is opened again, to serve the new one.
  base::result<base::unique_fd, base::path_error> opened = base::path_error{};
  struct stat st{};
  int error = ESTALE;
  for (int attempt = 0; error != 0 && attempt < base::stale_retries; ++attempt) {
    opened = open_beneath(server.tree.root.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!opened) break;
    error = base::calls_on_names().fstat(opened->get(), &st) == 0 ? 0 : errno;
    if (!base::went_stale(error)) break;
  }
  if (!opened) {
    if (opened.failure().kind == base::path_failure::outside)
      return {std::nullopt, {refusal_reason::outside, std::nullopt, 0, refusal_text(name, refusal_reason::outside)}};
    // A name that is not there is the client's mistake, told in the trace; the error
    // output is for the server's own faults.
    if (const int code = opened.failure().cause.code; code != ENOENT && code != ENOTDIR)
      report_error(opened.failure().cause.call, code);
    return {std::nullopt,
            {std::nullopt, std::nullopt, opened.failure().cause.code,
             trace_text("\nError while opening file - %s in read_file\n", shown(name).c_str())}};
  }
  if (error != 0)
    return {std::nullopt,
            {std::nullopt, std::nullopt, 0,
             trace_text("\nRefused - %s: fstat: %s\n", shown(name).c_str(), std::strerror(error))}};
  if (const std::optional<refusal_reason> refusal = check_servable(server, name, &st, opened->get()))
    return {std::nullopt, {*refusal, std::nullopt, 0, refusal_text(name, *refusal)}};
  // Back to blocking reads for the content.
  const int flags = ::fcntl(opened->get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    report_error("fcntl", errno);
  return {served_download(std::move(*opened), st), {}};
}

}  // namespace fsrv::server
