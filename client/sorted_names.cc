#include "client/sorted_names.h"

#include <algorithm>

#include "client/output.h"

namespace fsrv::client {

namespace {

// Lines are written in blocks of about this much.
constexpr std::size_t write_block = std::size_t{64} * 1024;

}  // namespace

void sorted_names::put(std::string_view line) {
  out_.append(line);
  if (out_.size() >= write_block) flush();
}

void sorted_names::flush() {
  if (!out_.empty()) yield(out_.data(), out_.size());
  out_.clear();
}

void sorted_names::add(std::string_view name) {
  if (unsorted_) {
    put(name);
    put("\n");
    return;
  }
  const std::size_t held = names_.size() + (starts_.size() + 1) * sizeof(std::uint32_t);
  if (held + name.size() + 1 > bound_) {
    events_.notice("ls: more than %zu MiB of names - written in the server's order, not sorted",
                   bound_ >> 20);
    write_held();
    unsorted_ = true;
    add(name);
    return;
  }
  starts_.push_back(static_cast<std::uint32_t>(names_.size()));
  names_.append(name);
  names_ += '\n';
}

void sorted_names::write_held() {
  for (const std::uint32_t start : starts_) {
    const std::size_t end = names_.find('\n', start);
    put(std::string_view(names_).substr(start, end + 1 - start));
  }
  names_.clear();
  names_.shrink_to_fit();
  starts_.clear();
  starts_.shrink_to_fit();
}

void sorted_names::finish() {
  if (unsorted_) {
    flush();
    return;
  }
  const auto line = [this](std::uint32_t start) {
    return std::string_view(names_).substr(start, names_.find('\n', start) - start);
  };
  // Byte order: a string_view compares its chars as unsigned, as ls in the C locale.
  std::sort(starts_.begin(), starts_.end(),
            [&](std::uint32_t a, std::uint32_t b) { return line(a) < line(b); });
  write_held();
  flush();
}

}  // namespace fsrv::client
