#include "server/served_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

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
}

int served_listing::for_each_name(const std::function<bool(std::string_view)>& take) {
  if (!dir_) return 0;
  int error = 0;
  for (const dirent* entry = next_entry(dir_.get(), error); entry;
       entry = next_entry(dir_.get(), error)) {
    if (base::is_temporary_name(entry->d_name)) continue;
    if (!take(std::string_view(entry->d_name))) return 0;
  }
  return error;
}

int served_listing::for_each_file(const protected_files& never,
                                  const std::function<bool(const listed_file&)>& take) {
  return for_each_name([&](std::string_view name) {
    const char* path = name.data();  // a d_name: NUL-terminated
    listed_file file{name};
    struct stat st{};
    if (::fstatat(dir_fd_, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      file.type = type_letter(st.st_mode);
      file.size = static_cast<std::uint64_t>(st.st_size);
      file.mtime = st.st_mtim.tv_sec;
      if (never_served(never, dir_fd_, path, st)) return true;
    } else if (errno == ENOENT) {
      return true;  // gone since the directory named it
    }
    return take(file);
  });
}

download_opening open_for_download(const server_context& server, const char* name) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below anyway.
  base::result<base::unique_fd, base::path_error> opened =
      open_beneath(server.tree.root.get(), name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!opened) {
    if (opened.failure().kind == base::path_failure::outside)
      return {std::nullopt, {refusal_reason::outside, 0, refusal_text(name, refusal_reason::outside)}};
    report_error(opened.failure().cause.call, opened.failure().cause.code);
    return {std::nullopt,
            {std::nullopt, opened.failure().cause.code,
             trace_text("\nError while opening file - %s in read_file\n", shown(name).c_str())}};
  }
  struct stat st{};
  if (::fstat(opened->get(), &st) != 0) {
    const int error = errno;
    return {std::nullopt,
            {std::nullopt, 0,
             trace_text("\nRefused - %s: fstat: %s\n", shown(name).c_str(), std::strerror(error))}};
  }
  if (const std::optional<refusal_reason> refusal = check_servable(server, name, &st, opened->get()))
    return {std::nullopt, {*refusal, 0, refusal_text(name, *refusal)}};
  // Back to blocking reads for the content.
  const int flags = ::fcntl(opened->get(), F_GETFL);
  if (flags < 0 || ::fcntl(opened->get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
    report_error("fcntl", errno);
  return {served_download(std::move(*opened), st), {}};
}

}  // namespace fsrv::server
