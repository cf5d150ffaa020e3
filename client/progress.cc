/*
 * Turns byte counts and elapsed seconds into progress and summary texts, and keeps one progress
 * line on the error output up to date. transfer_progress takes its start time at construction, and
 * update measures from there. drawn_ links update and finish: the first sets it once a line is on
 * the screen, the second clears the line only while it is set.
 */
#include "client/progress.h"

#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdio>
#include <iterator>

#include "client/output.h"

namespace fsrv::client {

namespace {

constexpr auto quiet_start = std::chrono::seconds(1);
constexpr auto redraw_every = std::chrono::milliseconds(250);

// value in the largest unit that keeps it below 1000, with one decimal below 10: "999 B",
// "1.0 KiB", "12 MiB"; precise: one decimal in every unit above the first ("12.3 MiB").
// step is 1024 for sizes, 1000 for rates.
std::string in_units(double value, double step, const char* const (&units)[6],
                     bool precise = false) {
  std::size_t unit = 0;
  // The last unit ends the loop however large value still is, which keeps unit inside the array.
  // 1000 bytes become 0.98 in the second unit and print as 1.0 KiB.
  while (value >= 1000 && unit + 1 < std::size(units)) {
    value /= step;
    ++unit;
  }
  char text[32];
  // One decimal would round values from 9.95 up to 10.0, so from there the text has none: 9.94
  // prints as 9.9, 9.96 as 10.
  if (unit == 0 || (value >= 9.95 && !precise))
    std::snprintf(text, sizeof text, "%.0f %s", value, units[unit]);
  else
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  return text;
}

constexpr const char* size_units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
constexpr const char* rate_units[] = {"B/s", "kB/s", "MB/s", "GB/s", "TB/s", "PB/s"};

std::string size_text(std::uint64_t bytes) {
  return in_units(static_cast<double>(bytes), 1024, size_units);
}

std::string rate_text(double bytes_per_second) {
  return in_units(bytes_per_second, 1000, rate_units);
}

// Whole seconds, rounded up, as "m:ss" or "h:mm:ss".
std::string duration_text(double seconds) {
  const auto whole = static_cast<unsigned long long>(std::ceil(seconds));
  char text[32];
  if (whole < 3600)
    std::snprintf(text, sizeof text, "%llu:%02llu", whole / 60, whole % 60);
  else
    std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", whole / 3600, whole / 60 % 60, whole % 60);
  return text;
}

}  // namespace

std::string progress_text(std::uint64_t bytes, std::optional<std::uint64_t> total, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  if (!total) return size_text(bytes) + "  " + rate_text(rate);
  // More bytes than the total would wrap the unsigned difference, so they count as nothing left.
  const std::uint64_t left = bytes < *total ? *total - bytes : 0;
  const double share = *total == 0 ? 100 : 100 * static_cast<double>(bytes) / static_cast<double>(*total);
  std::string text = std::to_string(static_cast<unsigned>(std::min(share, 100.0))) + "%  " +
                     size_text(bytes) + " of " + size_text(*total) + "  " + rate_text(rate);
  // With bytes left but no rate there is no time to estimate, and none is shown. 300 of 1000 bytes
  // after 2 seconds leave 700 at 150 B/s, which is 4.67 seconds, shown as 0:05 left.
  if (left == 0)
    text += "  0:00 left";
  else if (rate > 0)
    text += "  " + duration_text(static_cast<double>(left) / rate) + " left";
  return text;
}

std::string summary_text(std::uint64_t bytes, double seconds) {
  const double rate = seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
  char time[32];
  std::snprintf(time, sizeof time, "%.2f s", seconds);
  return in_units(static_cast<double>(bytes), 1024, size_units, true) + " in " + time + ", " +
         in_units(rate, 1000, rate_units, true);
}

transfer_progress::transfer_progress(std::optional<std::uint64_t> total, bool allowed)
    : enabled_(allowed && ::isatty(STDERR_FILENO) == 1),
      total_(total),
      start_(clock::now()) {}

void transfer_progress::update(std::uint64_t bytes) {
  if (!enabled_) return;
  const clock::time_point now = clock::now();
  // last_draw_ has no meaning until a first draw, hence the test of drawn_ before it.
  if (now - start_ < quiet_start || (drawn_ && now - last_draw_ < redraw_every)) return;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  // "\r" returns to the start of the line and "\033[K" clears what a longer line left.
  tell("\r%s\033[K", progress_text(bytes, total_, seconds).c_str());
  drawn_ = true;
  last_draw_ = now;
}

// Clearing drawn_ makes a second call, such as the destructor's after an explicit one, print
// nothing.
void transfer_progress::finish() {
  if (!drawn_) return;
  tell("\r\033[K");
  drawn_ = false;
}

}  // namespace fsrv::client
