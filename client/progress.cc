#include "client/progress.h"

#include <unistd.h>

#include "client/output.h"

namespace fsrv::client {

namespace {

constexpr auto quiet_start = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(250);

}  // namespace

transfer_progress::transfer_progress(std::optional<std::uint64_t> total)
    : enabled_(::isatty(STDERR_FILENO) == 1), total_(total), start_(clock::now()) {}

void transfer_progress::update(std::uint64_t bytes) {
  if (!enabled_) return;
  const clock::time_point now = clock::now();
  if (now - start_ < quiet_start || (drawn_ && now - last_draw_ < redraw_every)) return;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = static_cast<double>(bytes) / seconds / 1e6;
  const auto count = static_cast<unsigned long long>(bytes);
  // "\r" returns to the start of the line and "\033[K" clears what a longer line left.
  if (total_ && *total_ > 0)
    say_error("\r%3llu%%  %llu of %llu bytes  %.1f MB/s\033[K",
              count * 100 / static_cast<unsigned long long>(*total_), count,
              static_cast<unsigned long long>(*total_), rate);
  else
    say_error("\r%llu bytes  %.1f MB/s\033[K", count, rate);
  drawn_ = true;
  last_draw_ = now;
}

void transfer_progress::finish() {
  if (!drawn_) return;
  say_error("\r\033[K");
  drawn_ = false;
}

}  // namespace fsrv::client
