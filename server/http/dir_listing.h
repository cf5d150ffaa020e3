#pragma once

#include "server/http/exchange.h"

namespace fsrv::server::http {

// GET /: the served directory's files as an HTML page, or as JSON when the request asks
// for application/json: an array of {"name", "type", "size", "mtime"}.
reply listing(exchange& ex, const requester& who);

}  // namespace fsrv::server::http
