#include "server/http/page.h"

#include <cmath>
#include <cstdio>

#include "server/http/response.h"
#include "server/http/url_text.h"

// The pages work without JavaScript: the login is a form post, the listing a table of
// links, a download a click. page.js, when it runs, adds sorting, filtering, local times
// and uploads to the same markup, so the two are written for each other: the rows carry
// their size and time as numbers (data-size, data-mtime), the name is the cell's first
// element, and the elements page.js finds have ids.
namespace fsrv::server::http {

namespace {

constexpr std::string_view page_start =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
    "<meta name=\"color-scheme\" content=\"light dark\">\n"
    "<link rel=\"icon\" href=\"/.fsrv/favicon.svg\" type=\"image/svg+xml\">\n"
    "<link rel=\"stylesheet\" href=\"/.fsrv/page.css\">\n"
    "<script src=\"/.fsrv/page.js\" defer></script>\n";

constexpr std::string_view brand =
    R"(<img src="/.fsrv/favicon.svg" alt="" width="24" height="24"> fsrv)";

std::string exact_size(std::uint64_t bytes) {
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

void add_row(std::string& page, const page_entry& entry) {
  page += "<tr data-size=\"" + std::to_string(entry.size) + "\" data-mtime=\"" +
          std::to_string(entry.mtime) + R"("><td class="name">)";
  // A file is a link (its answer says it is an attachment); a directory reads "name/".
  if (entry.type == '-') {
    page += "<a href=\"/" + html_escaped(encoded_segment(entry.name)) + "\">" + html_escaped(entry.name) + "</a>";
  } else if (entry.type == 'd') {
    page += "<span>" + html_escaped(entry.name) + "/</span>";
  } else {
    page += "<span>" + html_escaped(entry.name) + "</span><span class=\"kind\">" +
            (entry.type == 'l' ? " (link)" : " (other)") + "</span>";
  }
  page += R"(</td><td class="num" title=")" + exact_size(entry.size) + "\">" + human_size(entry.size) +
          R"(</td><td class="time"><time datetime=")" + utc_text(entry.mtime, "%Y-%m-%dT%H:%M:%SZ") +
          "\">" + utc_text(entry.mtime, "%Y-%m-%d %H:%M UTC") + "</time></td></tr>\n";
}

}  // namespace

std::string html_escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string human_size(std::uint64_t bytes) {
  if (bytes < 1024) return std::to_string(bytes) + " B";
  static constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  char text[32];
  // Below 9.95 a decimal is shown; above, it would round to "10.0".
  if (value < 9.95) {
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
  } else {
    std::snprintf(text, sizeof text, "%.0f %s", std::round(value), units[unit]);
  }
  return text;
}

std::string render_listing_page(const page_view& view) {
  std::string page(page_start);
  page.reserve(page.size() + 2048 + view.entries.size() * 256);
  page += "<title>Files \xe2\x80\x94 fsrv</title>\n</head>\n<body data-special=\"";
  page += view.special ? "1" : "0";
  page += "\">\n<header class=\"bar\">\n<span class=\"brand\">";
  page += brand;
  page += "</span>\n<span class=\"who\">Logged in as <strong>" + html_escaped(view.user) +
          "</strong></span>\n<form method=\"post\" action=\"/.fsrv/logout\">"
          "<button type=\"submit\" class=\"quiet\">Log out</button></form>\n</header>\n<main>\n"
          "<h1>Files</h1>\n"
          // Uploads need page.js; it shows this section. The list of uploads is there for
          // every user: the server says why it refuses one who may not upload.
          "<section id=\"upload\" class=\"upload\" aria-labelledby=\"upload-title\" hidden>\n"
          "<h2 id=\"upload-title\">Upload</h2>\n";
  if (view.special) {
    page +=
        "<p>Drop files anywhere on this page, or choose them. A file already here is replaced "
        "only when you agree.</p>\n"
        "<input type=\"file\" id=\"picker\" multiple class=\"visually-hidden\">"
        "<label for=\"picker\" class=\"button\">Choose files\xe2\x80\xa6</label>\n";
  }
  page +=
      "<ul id=\"uploads\" class=\"uploads\"></ul>\n"
      "<p id=\"announce\" class=\"visually-hidden\" aria-live=\"polite\"></p>\n</section>\n"
      "<div id=\"tools\" class=\"tools\" hidden><label for=\"filter\">Filter</label>"
      "<input type=\"search\" id=\"filter\" autocomplete=\"off\" spellcheck=\"false\">"
      "<span id=\"count\" class=\"count\" aria-live=\"polite\"></span></div>\n"
      "<table id=\"listing\">\n<caption class=\"visually-hidden\">Files served here</caption>\n"
      "<thead><tr><th scope=\"col\" data-key=\"name\">Name</th>"
      "<th scope=\"col\" data-key=\"size\" class=\"num\">Size</th>"
      "<th scope=\"col\" data-key=\"mtime\" class=\"time\">Modified</th></tr></thead>\n<tbody>\n";
  for (const page_entry& entry : view.entries) add_row(page, entry);
  page += "</tbody>\n</table>\n<p id=\"empty\" class=\"empty\"";
  if (!view.entries.empty()) page += " hidden";
  page += ">No files here yet.</p>\n</main>\n</body>\n</html>\n";
  return page;
}

std::string render_login_page(std::string_view reason) {
  std::string page(page_start);
  page += "<title>Log in \xe2\x80\x94 fsrv</title>\n</head>\n<body class=\"login\">\n<main>\n"
          "<div class=\"card\">\n<h1>";
  page += brand;
  page += "</h1>\n<form method=\"post\" action=\"/.fsrv/login\" id=\"login\">\n<p id=\"reason\" "
          "class=\"reason\" role=\"alert\"";
  if (reason.empty()) page += " hidden";
  page += ">" + html_escaped(reason) +
          "</p>\n<label for=\"user\">User</label>\n"
          "<input id=\"user\" name=\"user\" autocomplete=\"username\" autocapitalize=\"off\" "
          "spellcheck=\"false\" required autofocus>\n"
          "<label for=\"password\">Password</label>\n"
          "<input id=\"password\" name=\"password\" type=\"password\" "
          "autocomplete=\"current-password\" required>\n"
          "<button type=\"submit\" id=\"login-button\">Log in</button>\n</form>\n</div>\n"
          "</main>\n</body>\n</html>\n";
  return page;
}

}  // namespace fsrv::server::http
