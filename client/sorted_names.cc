#include "client/sorted_names.h"

#include <algorithm>
#include <cstring>

#include "client/listing_columns.h"
#include "client/output.h"

namespace fsrv::client {

namespace {

// Lines are written in blocks of about this much.
constexpr std::size_t write_block = std::size_t{64} * 1024;

// The names are held in blocks of this much: a record never spans two, and its offset is
// its block's number times this and its place in the block.
constexpr std::size_t name_block = std::size_t{1} << 20;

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
  const std::size_t size = name.size() + 1 + (details_ ? details_size : 0);
  if (held_ + size + sizeof(std::uint32_t) > bound_ || size > name_block) {
    events_.notice("ls: more than %zu MiB of names - written in the server's order, not sorted",
                   bound_ >> 20);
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
  starts_.push_back(static_cast<std::uint32_t>((blocks_.size() - 1) * name_block + block.size()));
  block.append(name);
  block += '\n';
  if (details_) {
    char fixed[details_size];
    fixed[0] = details.type;
    std::memcpy(fixed + 1, &details.size, 8);
    std::memcpy(fixed + 9, &details.mtime, 8);
    block.append(fixed, details_size);
    size_width_ = std::max(size_width_, std::to_string(details.size).size());
  }
  held_ += size + sizeof(std::uint32_t);
}

sorted_names::record sorted_names::held_at(std::uint32_t start) const {
  const std::string& block = blocks_[start / name_block];
  const std::size_t at = start % name_block;
  const std::size_t end = block.find('\n', at);
  record r{std::string_view(block).substr(at, end - at), {}};
  if (details_) {
    r.details.type = block[end + 1];
    std::memcpy(&r.details.size, block.data() + end + 2, 8);
    std::memcpy(&r.details.mtime, block.data() + end + 10, 8);
  }
  return r;
}

void sorted_names::write_held() {
  for (const std::uint32_t start : starts_) {
    const record r = held_at(start);
    write(r.name, r.details);
  }
  blocks_.clear();
  blocks_.shrink_to_fit();
  starts_.clear();
  starts_.shrink_to_fit();
  held_ = 0;
}

void sorted_names::finish() {
  if (!unsorted_) {
    // Byte order: a string_view compares its chars as unsigned, as ls in the C locale.
    std::sort(starts_.begin(), starts_.end(),
              [this](std::uint32_t a, std::uint32_t b) { return held_at(a).name < held_at(b).name; });
    write_held();
  }
  flush();
}

}  // namespace fsrv::client
