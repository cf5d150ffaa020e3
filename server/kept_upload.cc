/*
 * Chooses the temporary file an upload is written to, so that a cut upload can go on later. Name
 * and tag are derived first; then a kept file is tried if asked for, next a fresh keepable one,
 * last an ordinary one. After a cut, keep_cut_upload keeps the file and sweeps out expired ones.
 */
#include "server/kept_upload.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/sha256.h"

namespace fsrv::server {

namespace {

// Each attempt below hands over a descriptor of its own, so dir stays open for the next.
base::unique_fd duplicate(const base::unique_fd& fd) {
  return base::unique_fd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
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

base::result<keepable_upload> open_keepable_upload(const base::unique_fd& dir,
                                                   const std::string& base_name,
                                                   std::optional<mode_t> mode,
                                                   const keep_request& keep,
                                                   std::chrono::seconds keep_for) {
  const std::string name = kept_upload_name(keep.user, base_name);
  const std::string tag = kept_upload_tag(keep.user, base_name, keep.size);
  if (!name.empty() && keep.resume) {
    base::result<base::atomic_file> kept =
        base::atomic_file::take_kept(duplicate(dir), base_name, name, mode, tag, keep_for);
    // A failure here is not reported: whatever its cause, the upload starts afresh below.
    if (kept) {
      struct stat st{};
      if (::fstat(kept->fd(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) <= keep.size)
        return keepable_upload{std::move(*kept), static_cast<std::uint64_t>(st.st_size)};
      // Larger than the whole file is to be: of no use. It goes, a fresh one takes its
      // name.
      kept->discard();
    }
  }
  if (!name.empty()) {
    base::result<base::atomic_file> fresh =
        base::atomic_file::create_keepable(duplicate(dir), base_name, name, mode, tag);
    if (fresh) return keepable_upload{std::move(*fresh), 0};
    const int error = fresh.failure().code;
    // Only these two errors fall through to the ordinary file; another, such as ENOSPC, goes back
    // to the caller.
    if (error != EEXIST && error != ENOTSUP) return fresh.failure();
  }
  base::result<base::atomic_file> plain = base::atomic_file::create(duplicate(dir), base_name, mode);
  if (!plain) return plain.failure();
  return keepable_upload{std::move(*plain), 0};
}

std::vector<std::string> keep_cut_upload(base::atomic_file& file, std::chrono::seconds keep_for) {
  file.keep();
  return base::remove_stale_temporary_files_in(file.directory(), keep_for);
}

}  // namespace fsrv::server
