#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The HTML the HTTP front end shows a browser: plain pages that work without JavaScript.
namespace fsrv::server::http {

struct page_entry {
  std::string name;
  char type = '?';  // as a listing shows it: '-' a file, 'd' a directory, 'l' a link
  std::uint64_t size = 0;
  std::int64_t mtime = 0;  // seconds since the epoch
};

struct page_view {
  std::string user;
  bool special = false;
  std::vector<page_entry> entries;
};

// The listing as an HTML page; each name escaped, each link to the file itself.
std::string render_listing_page(const page_view& view);

// The login form; reason empty or the refusal's text.
std::string render_login_page(std::string_view reason);

// A size as the page shows it: bytes below 1 KiB, else in binary units with one decimal
// below 10 ("512 B", "1.5 KiB", "10 KiB", "20 MiB"); page.js writes sizes the same way.
std::string human_size(std::uint64_t bytes);

// text with the characters HTML gives a meaning to (& < > " ') as references.
std::string html_escaped(std::string_view text);

}  // namespace fsrv::server::http
