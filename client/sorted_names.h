#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/transfer_events.h"

namespace fsrv::client {

// The names ls writes in a run of commands, in byte order, held compactly and within a
// bound whatever the listing's size (a hostile server may send 64 MiB of one-byte names,
// or a plain listing that never ends): one buffer of the names, each ended by its
// newline, and the offset of each, at most bound bytes for both. A listing that outgrows
// the bound is written in the server's order instead, the names held first and then each
// as it comes, and says so once, as a notice to events: sorting it would cost memory
// without end.
class sorted_names {
 public:
  static constexpr std::size_t default_bound = std::size_t{8} * 1024 * 1024;

  explicit sorted_names(transfer_events& events, std::size_t bound = default_bound)
      : events_(events), bound_(bound) {}

  // name: as a terminal may show it, one line (no newline in it).
  void add(std::string_view name);
  // Writes what is held, sorted unless the bound was passed.
  void finish();

 private:
  void write_held();
  // Lines go out in blocks, not one write each.
  void put(std::string_view line);
  void flush();

  transfer_events& events_;
  std::size_t bound_;
  std::string names_;
  std::vector<std::uint32_t> starts_;
  bool unsorted_ = false;
  std::string out_;
};

}  // namespace fsrv::client
