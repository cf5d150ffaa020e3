#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace fsrv::client {

// The text of a progress line after seconds: what has moved, in binary units, and the
// rate, in decimal ones ("1.2 GiB  640 MB/s"); with the total known, also the share
// and the time left ("45%  1.2 GiB of 2.7 GiB  640 MB/s  0:03 left").
std::string progress_text(std::uint64_t bytes, std::optional<std::uint64_t> total, double seconds);

// The summary of a transfer done, for a run of commands: what moved in binary units, the
// time and the rate in decimal ones ("12.3 MiB in 0.41 s, 31.5 MB/s").
std::string summary_text(std::uint64_t bytes, double seconds);

// One progress line for a running transfer, on the error output and only when allowed
// (the front end's say, client/transfer_events.h) and that is a terminal; shown once the transfer has run about a second, redrawn a few times a second,
// and cleared when the transfer ends (at the latest on destruction).
class transfer_progress {
 public:
  // total: the size of the transfer when it is known beforehand (uploads, and downloads
  // whose dialect sends the size first), for a percentage and the time left.
  transfer_progress(std::optional<std::uint64_t> total, bool allowed);
  ~transfer_progress() { finish(); }
  transfer_progress(const transfer_progress&) = delete;
  transfer_progress& operator=(const transfer_progress&) = delete;

  // bytes: the count moved so far.
  void update(std::uint64_t bytes);
  void finish();
  // Whether the line is shown at all (the error output is a terminal).
  bool enabled() const { return enabled_; }

 private:
  using clock = std::chrono::steady_clock;

  bool enabled_;
  std::optional<std::uint64_t> total_;
  clock::time_point start_;
  clock::time_point last_draw_;
  bool drawn_ = false;
};

}  // namespace fsrv::client
