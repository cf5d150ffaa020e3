#include "server/http/page.h"

#include <ctime>

#include "server/http/response.h"
#include "server/http/url_text.h"

namespace fsrv::server::http {

namespace {

constexpr std::string_view page_start =
    "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
    "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";

std::string time_text(std::int64_t seconds) { return utc_text(seconds, "%Y-%m-%d %H:%M UTC"); }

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

std::string render_listing_page(const page_view& view) {
  std::string page(page_start);
  page += "<title>Files</title>\n</head>\n<body>\n<h1>Files</h1>\n<p>Logged in as ";
  page += html_escaped(view.user);
  page += ".</p>\n<form method=\"post\" action=\"/.fsrv/logout\"><button>Log out</button></form>\n";
  page += "<table>\n<tr><th>Name</th><th>Size</th><th>Modified</th></tr>\n";
  for (const page_entry& e : view.entries) {
    page += "<tr><td>";
    if (e.type == '-') {
      page += "<a href=\"/" + html_escaped(encoded_segment(e.name)) + "\">" + html_escaped(e.name) + "</a>";
    } else {
      page += html_escaped(e.name) + (e.type == 'd' ? "/" : "");
    }
    page += "</td><td>" + std::to_string(e.size) + "</td><td>" + time_text(e.mtime) + "</td></tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";
  return page;
}

std::string render_login_page(std::string_view reason) {
  std::string page(page_start);
  page += "<title>Log in</title>\n</head>\n<body>\n<h1>Log in</h1>\n";
  if (!reason.empty()) page += "<p role=\"alert\">" + html_escaped(reason) + "</p>\n";
  page +=
      "<form method=\"post\" action=\"/.fsrv/login\">\n"
      "<p><label>User <input name=\"user\" autocomplete=\"username\" required></label></p>\n"
      "<p><label>Password <input name=\"password\" type=\"password\" "
      "autocomplete=\"current-password\" required></label></p>\n"
      "<p><button>Log in</button></p>\n</form>\n</body>\n</html>\n";
  return page;
}

}  // namespace fsrv::server::http
