/*
 * Reads request targets and form bodies, and percent-encodes names for links and headers. The
 * parsed views only point into the caller's text, so the results are copied into strings before
 * returning. Including src.hpp compiles Boost.URL's definitions here; a second file doing so would
 * define them twice.
 */
#include "server/http/url_text.h"

#include <boost/url/parse.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/src.hpp>

namespace fsrv::server::http {

std::optional<request_path> parse_target(std::string_view target) {
  const auto parsed = boost::urls::parse_origin_form(boost::core::string_view(target.data(), target.size()));
  if (!parsed) return std::nullopt;
  request_path path;
  const auto encoded = parsed->encoded_path();
  path.encoded.assign(encoded.data(), encoded.size());
  // Splitting comes before decoding: "/a%2Fb" gives the single segment "a/b", so a segment may
  // itself contain a slash.
  for (const auto segment : parsed->segments()) path.segments.push_back(segment);
  return path;
}

std::optional<std::string> form_field(std::string_view body, std::string_view name) {
  const auto params = boost::urls::parse_query(boost::core::string_view(body.data(), body.size()));
  if (!params) return std::nullopt;
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  for (const auto param : *params) {
    // The key is decoded too, so "a+b=1" matches the name "a b".
    if (param.key.decode(form) != name) continue;
    // A bare "name" without "=" counts as present and empty, unlike a missing field.
    if (!param.has_value) return std::string();
    return param.value.decode(form);
  }
  return std::nullopt;
}

}  // namespace fsrv::server::http

namespace fsrv::server::http {

// A slash within name is encoded as well: "a b/c" becomes "a%20b%2Fc".
std::string encoded_segment(std::string_view name) {
  return boost::urls::encode(boost::core::string_view(name.data(), name.size()),
                             boost::urls::unreserved_chars);
}

std::string encoded_header_value(std::string_view name) {
  // attr-char: ALPHA / DIGIT / "!" / "#" / "$" / "&" / "+" / "-" / "." / "^" / "_" / "`" / "|" / "~"
  static constexpr boost::urls::grammar::lut_chars attr_chars =
      boost::urls::grammar::alnum_chars + boost::urls::grammar::lut_chars("!#$&+-.^_`|~");
  return boost::urls::encode(boost::core::string_view(name.data(), name.size()), attr_chars);
}

}  // namespace fsrv::server::http
