/*
 * Gathers the served directory into one page_view, sorts it, and only then lets the Accept field
 * choose between a JSON array and the HTML page, so both forms show the same entries in the same
 * order. An unreadable directory ends in a 500 before any view is built.
 */
#include "server/http/dir_listing.h"

#include <algorithm>
#include <string>

#include "server/http/json_text.h"
#include "server/http/page.h"
#include "server/output.h"
#include "server/servable.h"

namespace fsrv::server::http {

namespace {

}  // namespace

reply listing(exchange& ex, const requester& who) {
  served_listing dir(ex.server.tree.root.get());
  if (!dir.failure().empty()) {
    trace("%s", dir.failure().c_str());
    return {refusal(500, "the directory cannot be read")};
  }
  const protected_files never(ex.server);
  page_view view{who.user, who.special, {}};
  dir.for_each_file(never, [&view](const listed_file& f) {
    if (f.name == "." || f.name == "..") return true;  // no file to fetch
    view.entries.push_back({std::string(f.name), f.type, f.size, f.mtime});
    return true;
  });
  // Sorted by byte value, as a directory is read in no set order: "B" comes before "a".
  std::sort(view.entries.begin(), view.entries.end(),
            [](const page_entry& a, const page_entry& b) { return a.name < b.name; });
  response r;
  const auto accept = ex.reader.field("Accept");
  if (accept && accept->find("application/json") != std::string_view::npos) {
    r.content_type = "application/json";
    r.body = "[";
    for (const page_entry& e : view.entries) {
      // A body longer than its opening "[" already holds an entry, so a comma is due.
      if (r.body.size() > 1) r.body += ",";
      r.body += "{\"name\":";
      append_json_string(r.body, e.name);
      const char* type = e.type == '-' ? "file" : e.type == 'd' ? "dir" : e.type == 'l' ? "link" : "other";
      r.body += R"(,"type":")";
      r.body += type;
      r.body += R"(","size":)" + std::to_string(e.size);
      r.body += R"(,"mtime":)" + std::to_string(e.mtime) + "}";
    }
    r.body += "]\n";
  } else {
    r.content_type = "text/html; charset=utf-8";
    r.body = render_listing_page(view);
  }
  r.fields.emplace_back("Cache-Control", "no-store");
  // Accept changes the form and the login changes what the page is built from, so a cache must
  // tell these requests apart.
  r.fields.emplace_back("Vary", "Accept, Authorization, Cookie");
  return {r};
}

}  // namespace fsrv::server::http
