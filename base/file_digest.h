#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/read_ahead.h"
#include "base/sha256.h"

namespace fsrv::base {

// How a file's digest could not be had: the file ended before the size it was to have
// (cut short meanwhile), a read failed (the errno), or OpenSSL gave no digest.
enum class digest_failure { short_file, read_failed, no_digest };
using digest_error = classified_error<digest_failure>;

// How far a digest beside a send may read ahead of what has gone: what it read is still
// in the page cache when it is sent, and a slow peer does not have the whole file read
// ahead of it.
inline constexpr std::uint64_t digest_lead = std::uint64_t{16} * 1024 * 1024;

// The SHA-256 digest of the first size bytes of a file, computed beside a transfer of
// that file, so that it costs no pass of its own: a helper thread (read_ahead) reads the
// file (pread, the file offset is left alone) into a fixed block and folds each byte in,
// never past the limit the transfer allows. Beside a send the limit runs digest_lead
// ahead of what has been sent; beside a receive it is what has been written (the bytes
// of a resumed part first). A file of one block or less, or one for which no thread
// could be had, is read at finish instead. The descriptor must be open for reading.
class file_digest {
 public:
  file_digest(int fd, std::uint64_t size);
  file_digest(const file_digest&) = delete;
  file_digest& operator=(const file_digest&) = delete;
  // The helper thread, if any, is stopped and joined first.
  ~file_digest() = default;

  // The bytes of the file before limit may be read now.
  void allow(std::uint64_t limit) { scout_.allow(limit); }

  // Waits until every byte of the size has been folded in (reading inline what is left),
  // and gives the digest of them: the file's first size bytes. Once only.
  result<sha256_digest, digest_error> finish();

 private:
  // The reader's ends, as its reports give them (0: it goes on).
  enum end_code : int { going_on, done, cut_short, read_error, digest_lost };

  reader_report step(std::uint64_t limit);

  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;  // the bytes before it are folded in
  std::optional<sha256> digest_;
  struct alignas(4096) page {
    char bytes[4096];
  };
  std::unique_ptr<page[]> buf_;
  reader_report last_{};
  // Last: stopped and joined before what its steps use goes.
  read_ahead scout_;
};

}  // namespace fsrv::base
