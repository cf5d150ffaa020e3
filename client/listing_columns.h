#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "protocol/transfers.h"

namespace fsrv::client {

// The entries of a listing with details as `ls -l` lines up its columns, one line each, in
// the order the server sent them: the type letter, the size right-aligned to the widest,
// the modification time (listing_time) and the name, shown as a terminal may show it (a
// control character or malformed UTF-8 as '?', a newline too).
std::string listing_columns(std::span<const protocol::listing_entry> entries, std::time_t now);
// The same for a listing shown in batches as it arrives: the size column at least
// size_width wide, which grows to the widest size of these entries.
std::string listing_columns(std::span<const protocol::listing_entry> entries, std::time_t now,
                            std::size_t& size_width);

// One entry's line of those columns, its name already as a terminal may show it.
std::string listing_line(char type, std::uint64_t size, std::int64_t mtime, std::string_view shown_name,
                         std::time_t now, std::size_t size_width);

// A modification time as `ls -l` shows it, in local time: "Dec 24 23:50" within the six
// months before now, "Dec 24  2025" when older or in the future. A time local time cannot
// hold shows as its seconds since the epoch.
std::string listing_time(std::int64_t mtime, std::time_t now);

}  // namespace fsrv::client
