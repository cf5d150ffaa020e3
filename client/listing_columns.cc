/*
 * Formats listing entries as aligned text lines. listing_columns goes over a batch twice, first
 * widening size_width to the longest size, then building each line through listing_line, which
 * takes its date from listing_time. The width belongs to the caller and never shrinks, which
 * carries the alignment from one batch to the next.
 */
#include "client/listing_columns.h"

#include <algorithm>
#include <cstdio>

#include "client/listing_display.h"

namespace fsrv::client {

namespace {

constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Half of an average Gregorian year, in seconds, as ls takes six months.
constexpr std::int64_t six_months = 31556952 / 2;

static_assert(sizeof(std::time_t) >= sizeof(std::int64_t), "every time of the wire fits a time_t");

// The width of the time column: "Dec 24 23:50".
constexpr int time_width = 12;

}  // namespace

std::string listing_time(std::int64_t mtime, std::time_t now) {
  char text[64];
  std::tm local{};
  const std::time_t when = mtime;
  // Fails when the year does not fit tm_year; the raw seconds are then padded to 12 columns, and a
  // longer number is not cut.
  if (::localtime_r(&when, &local) == nullptr) {
    std::snprintf(text, sizeof text, "%*lld", time_width, static_cast<long long>(mtime));
    return text;
  }
  // The lower bound is excluded and now itself included: with now at 20000000, times from 4221525
  // to 20000000 are recent.
  const bool recent = when > now - six_months && when <= now;
  // Both forms take 12 columns for years of up to five digits; the year is widened before 1900 is
  // added, so that a huge tm_year cannot overflow int.
  if (recent)
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d", months[local.tm_mon], local.tm_mday,
                  local.tm_hour, local.tm_min);
  else
    std::snprintf(text, sizeof text, "%s %2d %5lld", months[local.tm_mon], local.tm_mday,
                  static_cast<long long>(local.tm_year) + 1900);
  return text;
}

std::string listing_columns(std::span<const protocol::listing_entry> entries, std::time_t now) {
  std::size_t size_width = 1;
  return listing_columns(entries, now, size_width);
}

std::string listing_columns(std::span<const protocol::listing_entry> entries, std::time_t now,
                            std::size_t& size_width) {
  for (const protocol::listing_entry& e : entries)
    size_width = std::max(size_width, std::to_string(e.size).size());
  std::string text;
  for (const protocol::listing_entry& e : entries)
    text += listing_line(e.type, e.size, e.mtime, printable_text(e.name), now, size_width);
  return text;
}

std::string listing_line(char type, std::uint64_t size, std::int64_t mtime, std::string_view shown_name,
                         std::time_t now, std::size_t size_width) {
  const std::string digits = std::to_string(size);
  std::string line(1, type);
  line += ' ';
  // The min keeps the unsigned subtraction from wrapping: 1234 in a width of 6 gets two spaces, in
  // a width of 3 none.
  line.append(size_width - std::min(size_width, digits.size()), ' ');
  line += digits;
  line += ' ';
  line += listing_time(mtime, now);
  line += ' ';
  line += shown_name;
  line += '\n';
  return line;
}

}  // namespace fsrv::client
