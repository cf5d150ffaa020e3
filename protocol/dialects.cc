/*
 * Keeps the table of dialects and finds rows in it by token, by position or by whether they have a
 * client, and puts an offer into a 'u' request or takes one out. The order of the table carries
 * meaning: plain stays at the front, and rows appended later count as newer.
 */
#include "protocol/dialects.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "protocol/client_dialect.h"
#include "protocol/extended.h"
#include "protocol/requests.h"
#include "protocol/server_dialect.h"
#include "protocol/tokens.h"

namespace fsrv::protocol {

namespace {

std::vector<dialect_row>& rows() {
  static std::vector<dialect_row> table{
      {"plain", {}, make_plain_server_dialect, make_plain_client_dialect},
      {"extended", token_ext, make_extended_server_dialect, make_extended_client_dialect},
  };
  return table;
}

}  // namespace

std::span<const dialect_row> dialects() { return rows(); }

const dialect_row& plain_dialect() { return rows().front(); }

// For the name "bob" the NUL is at index 5, so the filler starts at 6, the same place that
// build_offering_user_request computes as 3 + 3.
std::string_view offered_token(std::string_view user_request) {
  if (user_request.size() < 2 || user_request[0] != 'u') return {};
  const std::size_t nul = user_request.find('\0', 1);
  if (nul == std::string_view::npos) return {};
  const std::string_view filler = user_request.substr(nul + 1);
  if (filler.size() < token_size) return {};
  return filler.substr(0, token_size);
}

std::size_t build_offering_user_request(std::span<char> buf, std::string_view name,
                                        std::string_view offer) {
  const std::size_t size = build_user_request(buf, name);
  // 'u', ' ', the name, its NUL, then the offer.
  const std::size_t offer_at = name.size() + 3;
  // A 41-byte name puts the offer at 44, so that it ends exactly at byte 50; with one byte more
  // the offer is left out.
  if (size != 0 && offer_at + offer.size() <= message_size)
    std::memcpy(buf.data() + offer_at, offer.data(), offer.size());
  return size;
}

const dialect_row* newest_client_dialect() {
  const std::vector<dialect_row>& all = rows();
  const auto newest = std::find_if(all.rbegin(), all.rend(), [](const dialect_row& row) {
    return !row.offer.empty() && row.make_client != nullptr;
  });
  return newest == all.rend() ? nullptr : &*newest;
}

bool every_dialect_carries(std::string_view name) {
  return std::all_of(rows().begin(), rows().end(), [name](const dialect_row& row) {
    return row.make_client == nullptr || row.make_client()->carries(name);
  });
}

const dialect_row* dialect_offering(std::string_view token) {
  if (token.empty()) return nullptr;
  for (const dialect_row& row : rows())
    if (!row.offer.empty() && row.offer == token) return &row;
  return nullptr;
}

bool add_dialect(const dialect_row& row) {
  if (row.offer.size() != token_size || dialect_offering(row.offer)) return false;
  // Growing the vector may move the rows, so spans, references and pointers handed out before this
  // call may no longer be valid.
  rows().push_back(row);
  return true;
}

}  // namespace fsrv::protocol
