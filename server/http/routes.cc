#include "server/http/routes.h"

#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "server/http/dir_listing.h"
#include "server/http/file_download.h"
#include "server/http/file_upload.h"
#include "server/http/logins.h"
#include "server/http/page.h"
#include "server/http/page_assets.h"
#include "server/http/url_text.h"
#include "server/output.h"

namespace fsrv::server::http {

namespace {

constexpr std::size_t longest_name = 255;  // NAME_MAX

// Whether a state-changing request comes from another site: its Origin is not this
// server, or the browser says it is cross-site or same-site.
bool cross_site(const exchange& ex) {
  if (const auto site = ex.reader.field("Sec-Fetch-Site"))
    if (same_text_ignoring_case(*site, "cross-site") || same_text_ignoring_case(*site, "same-site"))
      return true;
  const auto origin = ex.reader.field("Origin");
  if (!origin) return false;
  // Under Referrer-Policy: no-referrer a browser's form post names its origin "null"; the
  // browser's own Sec-Fetch-Site then says where the post comes from.
  if (*origin == "null")
    if (const auto site = ex.reader.field("Sec-Fetch-Site"); site && same_text_ignoring_case(*site, "same-origin"))
      return false;
  const auto host = ex.reader.field("Host");
  if (!host) return true;
  // The scheme is not compared: behind a proxy that ends TLS (HTTP_PLAIN) the browser's
  // origin is https while this server speaks plain HTTP.
  std::string_view authority = *origin;
  for (const std::string_view scheme : {"https://", "http://"})
    if (authority.size() > scheme.size() && same_text_ignoring_case(authority.substr(0, scheme.size()), scheme))
      authority.remove_prefix(scheme.size());
  return authority.size() == origin->size() || !same_text_ignoring_case(authority, *host);
}

// Whether name (decoded once) could be a file's name of the served directory at all.
std::optional<response> refusal_of_name(const std::string& name) {
  if (name.empty()) return refusal(404, "no such file");
  if (name == "." || name == ".." || name.find('/') != std::string::npos ||
      base::has_control_characters(name))
    return refusal(400, "not a file name: " + shown(name), true);
  if (name.size() > longest_name) return refusal(414, "file name too long");
  return std::nullopt;
}

response not_allowed(std::string_view allow) {
  response r = refusal(405, "method not allowed");
  r.fields.emplace_back("Allow", std::string(allow));
  return r;
}

// One of the page's built-in files, for anyone: the login page needs them too. The browser
// asks again each time (no-cache) and gets 304 while the server's build is the same.
response asset_answer(const exchange& ex, const page_asset& asset) {
  response r;
  r.fields.emplace_back("ETag", std::string(asset.etag));
  r.fields.emplace_back("Cache-Control", "no-cache");
  if (const auto list = ex.reader.field("If-None-Match"); list && none_match_hits(*list, asset.etag)) {
    r.status = 304;
    return r;
  }
  r.content_type = std::string(asset.content_type);
  r.body = std::string(asset.bytes);
  return r;
}

// The server's own paths, beneath /.fsrv/.
reply own_route(exchange& ex, const std::string& what) {
  if (what == "login") {
    if (ex.method == "GET" || ex.method == "HEAD") {
      response r;
      r.content_type = "text/html; charset=utf-8";
      r.body = render_login_page("");
      return {r};
    }
    if (ex.method != "POST") return {not_allowed("GET, HEAD, POST")};
    if (cross_site(ex)) return {refusal(403, "a login from another site", true)};
    return log_in(ex);
  }
  if (what == "logout") {
    if (ex.method != "POST") return {not_allowed("POST")};
    if (cross_site(ex)) return {refusal(403, "a logout from another site", true)};
    return log_out(ex);
  }
  if (const std::optional<page_asset> asset = find_page_asset("/.fsrv/" + what)) {
    if (ex.method != "GET" && ex.method != "HEAD") return {not_allowed("GET, HEAD")};
    return {asset_answer(ex, *asset)};
  }
  return {refusal(404, "no such file")};
}

}  // namespace

reply route_request(exchange& ex) {
  const std::optional<request_path> path = parse_target(ex.reader.target());
  if (!path) return {refusal(400, "not a path of this server", true)};
  const std::vector<std::string>& segments = path->segments;
  if (segments.size() == 2 && path->encoded.starts_with("/.fsrv/")) return own_route(ex, segments[1]);
  const bool is_root = segments.empty();
  if (!is_root && segments.size() != 1) return {refusal(404, "no such file")};
  const bool reads = ex.method == "GET" || ex.method == "HEAD";
  if (is_root && !reads) return {not_allowed("GET, HEAD")};
  if (!is_root && !reads && ex.method != "PUT") return {not_allowed("GET, HEAD, PUT")};
  if (ex.method == "PUT" && cross_site(ex)) return {refusal(403, "an upload from another site", true)};
  std::optional<std::string> name;
  if (!is_root) {
    name = segments[0];
    if (std::optional<response> bad = refusal_of_name(*name)) return {*bad};
  }
  const login_found login = find_login(ex);
  if (login.refused) return {*login.refused};
  if (!login.who) return {not_logged_in(ex)};
  if (is_root) return listing(ex, *login.who);
  if (ex.method == "PUT") return upload(ex, *name, *login.who);
  return download(ex, *name);
}

}  // namespace fsrv::server::http
