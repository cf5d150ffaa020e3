#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The parts of URLs the HTTP front end reads, by Boost.URL: a request's target and the
// fields of a form. Boost.URL stays behind this seam, so that one file compiles it.
namespace fsrv::server::http {

struct request_path {
  std::string encoded;                // the path as it came, without the query
  std::vector<std::string> segments;  // each segment percent-decoded once
};

// The path of a request target in origin form ("/a%20b?x"); nullopt for any other form
// (absolute, authority, asterisk) and for a malformed one (a '%' without two hex digits).
std::optional<request_path> parse_target(std::string_view target);

// The first value of field name in an application/x-www-form-urlencoded body, decoded
// ('+' as a space); nullopt when there is none or the body is malformed.
std::optional<std::string> form_field(std::string_view body, std::string_view name);

}  // namespace fsrv::server::http

namespace fsrv::server::http {

// name percent-encoded as one path segment of a link (every byte but the unreserved
// characters).
std::string encoded_segment(std::string_view name);

// name as the value of a starred header parameter (RFC 5987 and RFC 6266:
// filename*=UTF-8''...), every byte but attr-char percent-encoded.
std::string encoded_header_value(std::string_view name);

}  // namespace fsrv::server::http
