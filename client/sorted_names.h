#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "client/transfer_events.h"

namespace fsrv::client {

// What ls -l shows of an entry beside its name.
struct name_details {
  char type = '?';
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// The names ls writes in a run of commands, in byte order, held compactly and within a
// bound whatever the listing's size (a hostile server may send an endless listing of
// one-byte names): in blocks, each name after its length (and, for ls -l, followed by
// its details), at most bound bytes of them, so that 1,000,000 names of 8 bytes take
// 10 MB and no object nor offset each. At the end each block is sorted on its own, one
// at a time, and the blocks are merged as they are written. A listing that outgrows the
// bound is written in the server's order instead, the names held first and then each as
// it comes, and says so once, as a notice to events: sorting it would cost memory without
// end. Everything goes out in blocks, not one write a line.
class sorted_names {
 public:
  static constexpr std::size_t default_bound = std::size_t{10} * 1024 * 1024;

  // details: each name with its details, written as ls -l lines them up (listing_line).
  explicit sorted_names(transfer_events& events, bool details = false,
                        std::size_t bound = default_bound);

  // name: as a terminal may show it, one line (no newline in it).
  void add(std::string_view name, const name_details& details = {});
  // Writes what is held, sorted unless the bound was passed.
  void finish();

 private:
  // A held name and its details, and where the next one starts.
  struct record {
    std::string_view name;
    name_details details;
    std::size_t next = 0;
  };
  record held_at(const std::string& block, std::size_t at) const;
  void sort_block(std::string& block) const;
  void write(std::string_view name, const name_details& details);
  void write_held();
  void write_merged();
  void flush();

  transfer_events& events_;
  bool details_;
  std::size_t bound_;
  std::time_t now_;
  std::size_t size_width_ = 1;
  std::vector<std::string> blocks_;
  std::size_t held_ = 0;
  bool unsorted_ = false;
  std::string out_;
};

}  // namespace fsrv::client
