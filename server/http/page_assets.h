#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// The browser page's own files (its script, its style sheet, its icon), built into the
// server from server/http/assets/ so that the page needs nothing from outside and the
// Content-Security-Policy can stay at 'self'.
namespace fsrv::server::http {

struct page_asset {
  std::string_view path;          // as requested: "/.fsrv/page.js"
  std::string_view content_type;  // the Content-Type to answer with
  std::string_view etag;          // a strong ETag, quotes included: a digest of the bytes
  std::string_view bytes;
};

// The asset served at path, or nothing when no asset has that path.
std::optional<page_asset> find_page_asset(std::string_view path);

// The table the build writes (page_assets_data.cc, from embed_assets.cmake).
extern const page_asset built_page_assets[];
extern const std::size_t built_page_asset_count;

}  // namespace fsrv::server::http
