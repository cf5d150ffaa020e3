/*
 * Finds a built-in page asset by a linear search for its exact path; the copy returned holds views
 * into the built table.
 */
#include "server/http/page_assets.h"

#include <algorithm>
#include <span>

namespace fsrv::server::http {

std::optional<page_asset> find_page_asset(std::string_view path) {
  const std::span<const page_asset> assets(built_page_assets, built_page_asset_count);
  const auto found = std::ranges::find(assets, path, &page_asset::path);
  if (found == assets.end()) return std::nullopt;
  return *found;
}

}  // namespace fsrv::server::http
