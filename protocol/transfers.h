#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// What a download, an upload and a listing ask for and yield, in the terms every dialect
// shares; each dialect carries them in its own way, or leaves out what it cannot do.
namespace fsrv::protocol {

// What a download asks for. An offset resumes it; expected size and modification time,
// when given, name the file a part came from, and the server refuses (not_same_file)
// when the file is not that one any more.
struct read_params {
  std::uint64_t offset = 0;
  bool verify = false;  // a SHA-256 digest of the whole file follows the content
  std::optional<std::uint64_t> expect_size;
  std::int64_t expect_mtime_ns = 0;  // with expect_size
};

// What an upload declares: the size of the whole file.
struct write_params {
  std::uint64_t size = 0;
  bool verify = false;  // the client sends a SHA-256 digest after the content
  bool resume = false;  // continue a kept, interrupted upload of this name
};

// What a download's content comes with where its dialect says it ahead: the size and
// modification time of the file and where the content starts. Content length: size -
// offset.
struct file_header {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::uint64_t offset = 0;
};

// What a session that can verify checks a transfer by.
inline constexpr std::size_t digest_size = 32;  // SHA-256
using digest = std::array<unsigned char, digest_size>;

// Longest entry name a listing carries.
inline constexpr std::size_t max_entry_name = 4096;

// What an 'l' request asks of a listing: each entry's type, size and time (details), or
// its name alone, which the server gives without looking at the file.
struct list_params {
  bool details = false;
};

// One entry of a listing with details: its type as the first letter of `ls -l` shows it
// ('-', 'd', 'l', 'p', 's', 'c', 'b', '?'), size, modification time and name.
struct listing_entry {
  char type = '?';
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
  std::string name;
};

}  // namespace fsrv::protocol
