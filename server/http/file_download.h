#pragma once

#include <string>
#include <string_view>

#include "server/http/exchange.h"

namespace fsrv::server::http {

// GET or HEAD of the file name: its validators (a strong ETag, Last-Modified), the
// conditionals (If-None-Match, If-Modified-Since: 304), a single Range (206, or 416),
// If-Range, and the file to send after the head.
reply download(exchange& ex, const std::string& name);

// Whether the If-None-Match list names etag (or is "*"), compared weakly.
bool none_match_hits(std::string_view list, std::string_view etag);

}  // namespace fsrv::server::http
