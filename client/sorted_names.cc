/*
 * Collects a listing's names and writes them in byte order, holding them meanwhile as packed
 * records in blocks. While the bound lasts, add appends records; finish then sorts each block,
 * merges them and flushes. Once the bound is passed, add empties the blocks in arrival order and
 * sends that name and the later ones straight to write. Both ways gather lines in out_, so without
 * finish the last of them would stay there.
 */
#include "client/sorted_names.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <queue>
#include <utility>

#include "client/listing_columns.h"
#include "client/output.h"

namespace fsrv::client {

namespace {

// Lines are written in blocks of about this much.
constexpr std::size_t write_block = std::size_t{64} * 1024;

// The names are held in blocks of this much, a record never across two: sorting one
// takes as much again for a moment.
constexpr std::size_t name_block = std::size_t{128} * 1024;

// A name's length before it.
constexpr std::size_t length_size = 2;

// The details as they are held after a name's newline.
constexpr std::size_t details_size = 1 + 8 + 8;

}  // namespace

sorted_names::sorted_names(transfer_events& events, bool details, std::size_t bound)
    : events_(events), details_(details), bound_(bound), now_(std::time(nullptr)) {}

void sorted_names::flush() {
  if (!out_.empty()) yield(out_.data(), out_.size());
  out_.clear();
}

void sorted_names::write(std::string_view name, const name_details& details) {
  if (details_) {
    // Raised before the line is built. Sorted output already has the widest size from add, so its
    // columns agree; unsorted lines widen as larger sizes come.
    size_width_ = std::max(size_width_, std::to_string(details.size).size());
    out_ += listing_line(details.type, details.size, details.mtime, name, now_, size_width_);
  } else {
    out_.append(name);
    out_ += '\n';
  }
  if (out_.size() >= write_block) flush();
}

void sorted_names::add(std::string_view name, const name_details& details) {
  if (unsorted_) {
    write(name, details);
    return;
  }
  const std::size_t size = length_size + name.size() + (details_ ? details_size : 0);
  // A record larger than a block comes here too, as it could not be held unsplit. Without details
  // an 8-byte name takes 10 bytes, so 1,048,576 of them just fit the default bound.
  if (held_ + size > bound_ || size > name_block) {
    events_.notice("ls: more than %zu MiB of names - written in the server's order, not sorted",
                   bound_ >> 20);
    // The held names go out before this one, to keep the server's order.
    write_held();
    unsorted_ = true;
    write(name, details);
    return;
  }
  if (blocks_.empty() || blocks_.back().size() + size > name_block) {
    blocks_.emplace_back();
    blocks_.back().reserve(name_block);
  }
  std::string& block = blocks_.back();
  // High byte first, as held_at reads it: a length of 300 is stored as 1, 44.
  block += static_cast<char>(name.size() >> 8);
  block += static_cast<char>(name.size() & 0xff);
  block.append(name);
  if (details_) {
    char fixed[details_size];
    fixed[0] = details.type;
    std::memcpy(fixed + 1, &details.size, 8);
    std::memcpy(fixed + 9, &details.mtime, 8);
    block.append(fixed, details_size);
    size_width_ = std::max(size_width_, std::to_string(details.size).size());
  }
  held_ += size;
}

sorted_names::record sorted_names::held_at(const std::string& block, std::size_t at) const {
  // Without the unsigned casts a byte of 128 or more would turn negative where char is signed and
  // spoil the length.
  const std::size_t length = (std::size_t{static_cast<unsigned char>(block[at])} << 8) |
                             static_cast<unsigned char>(block[at + 1]);
  const std::size_t end = at + length_size + length;
  // The name is a view into block, good only until the block is changed or freed.
  record r{std::string_view(block).substr(at + length_size, length), {}, end};
  if (details_) {
    r.details.type = block[end];
    std::memcpy(&r.details.size, block.data() + end + 1, 8);
    std::memcpy(&r.details.mtime, block.data() + end + 9, 8);
    r.next += details_size;
  }
  return r;
}

void sorted_names::write_held() {
  for (const std::string& block : blocks_)
    for (std::size_t at = 0; at < block.size();) {
      const record r = held_at(block, at);
      write(r.name, r.details);
      at = r.next;
    }
  blocks_.clear();
  blocks_.shrink_to_fit();
  held_ = 0;
}

// Byte order: a string_view compares its chars as unsigned, as ls in the C locale.
void sorted_names::sort_block(std::string& block) const {
  std::vector<std::uint32_t> starts;
  for (std::size_t at = 0; at < block.size(); at = held_at(block, at).next)
    starts.push_back(static_cast<std::uint32_t>(at));
  std::sort(starts.begin(), starts.end(), [&](std::uint32_t a, std::uint32_t b) {
    return held_at(block, a).name < held_at(block, b).name;
  });
  std::string sorted;
  sorted.reserve(block.size());
  for (const std::uint32_t at : starts) sorted.append(block, at, held_at(block, at).next - at);
  block.swap(sorted);
}

void sorted_names::write_merged() {
  // Sorting swaps each block's buffer, so it must be over before the queue takes views into the
  // blocks.
  for (std::string& block : blocks_) sort_block(block);
  // The next record of each block, the smallest name first.
  using cursor = std::pair<std::string_view, std::size_t>;  // its name, its block
  std::vector<std::size_t> at(blocks_.size(), 0);
  std::priority_queue<cursor, std::vector<cursor>, std::greater<>> next;
  for (std::size_t b = 0; b < blocks_.size(); ++b)
    if (!blocks_[b].empty()) next.emplace(held_at(blocks_[b], 0).name, b);
  while (!next.empty()) {
    // Each unfinished block has one name queued: with blocks (a, c) and (b), a and b are queued
    // first, and writing a queues c.
    const std::size_t b = next.top().second;
    next.pop();
    const record r = held_at(blocks_[b], at[b]);
    write(r.name, r.details);
    at[b] = r.next;
    if (at[b] < blocks_[b].size()) next.emplace(held_at(blocks_[b], at[b]).name, b);
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  held_ = 0;
}

void sorted_names::finish() {
  // Once unsorted, no blocks are left to merge, only lines waiting in out_.
  if (!unsorted_) write_merged();
  flush();
}

}  // namespace fsrv::client
