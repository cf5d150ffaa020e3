#include "base/file_digest.h"

#include <algorithm>
#include <cerrno>

#include "base/io.h"

namespace fsrv::base {

namespace {

constexpr std::size_t page_size = 4096;
// One read: as large as the stream code's blocks, small enough to stay in the cache
// between the read and the digest.
constexpr std::size_t digest_block = std::size_t{256} * 1024;

}  // namespace

file_digest::file_digest(int fd, std::uint64_t size)
    : fd_(fd), size_(size), digest_(sha256::start()),
      buf_(std::make_unique_for_overwrite<page[]>(digest_block / page_size + 1)) {
  if (!digest_) {
    last_.end = digest_lost;
    return;
  }
  if (size_ == 0) last_.end = done;
  if (size_ > digest_block)
    scout_.start([this](std::uint64_t limit) { return step(limit); }, last_, 0);
}

// One read of at most a block, up to limit and never past the size, landing at the same
// offset within a page of memory as it starts at within a page of the file: a read from
// the middle of a page into the start of one copies at a fraction of the speed.
reader_report file_digest::step(std::uint64_t limit) {
  const std::uint64_t until = std::min(limit, size_);
  if (pos_ >= until) return last_;
  const auto skew = static_cast<std::size_t>(pos_ % page_size);
  const auto want = static_cast<std::size_t>(
      std::min<std::uint64_t>(until - pos_, digest_block));
  char* const landing = buf_[0].bytes + skew;
  const ssize_t n = pread_some(fd_, landing, want, static_cast<off_t>(pos_));
  if (n < 0) {
    last_.end = read_error;
    last_.error = errno;
  } else if (n == 0) {
    last_.end = cut_short;
  } else if (!digest_->update(landing, static_cast<std::size_t>(n))) {
    last_.end = digest_lost;
  } else {
    pos_ += static_cast<std::uint64_t>(n);
    if (pos_ == size_) last_.end = done;
  }
  last_.reached = pos_;
  last_.read_to = pos_;
  return last_;
}

result<sha256_digest, digest_error> file_digest::finish() {
  // Everything may be read now: the transfer beside it is over.
  scout_.allow(size_);
  reader_report r = scout_.running() ? scout_.wait_until(size_) : last_;
  // Inline: a small file, or no thread to be had.
  while (!scout_.running() && r.end == going_on) r = step(size_);
  switch (r.end) {
    case done: {
      std::optional<sha256_digest> d = digest_ ? digest_->finish() : std::nullopt;
      if (d) return *d;
      return digest_error{digest_failure::no_digest, failed_because("the SHA-256 digest failed")};
    }
    case cut_short:
      return digest_error{digest_failure::short_file,
                          failed_because("the file ended before its size")};
    case read_error:
      return digest_error{digest_failure::read_failed, failed_call("pread", r.error)};
    default:
      return digest_error{digest_failure::no_digest, failed_because("the SHA-256 digest failed")};
  }
}

}  // namespace fsrv::base
