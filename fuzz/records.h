#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

// Splits a fuzz input into records, each a length byte and that many bytes (a record cut
// short by the end of the input keeps what there is). Records of length 0 are dropped:
// as a message they would read as the end of the connection.
inline std::vector<std::string_view> split_records(const std::uint8_t* data, std::size_t size,
                                                   std::size_t max_records) {
  std::vector<std::string_view> records;
  std::size_t at = 0;
  while (at < size && records.size() < max_records) {
    const std::size_t length = data[at++];
    const std::size_t take = length < size - at ? length : size - at;
    if (take > 0) records.emplace_back(reinterpret_cast<const char*>(data + at), take);
    at += take;
  }
  return records;
}
