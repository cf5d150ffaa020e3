#pragma once

#include <string>

#include "server/http/exchange.h"

namespace fsrv::server::http {

// PUT of name by who: refused before the body (401, 403, 409, 411, 412, 413, 507), else the
// body received into the domain's upload, with Content-Length (by splice where the kernel
// allows) or chunked, and stored whole or not at all; 201 for a new name, 204 for a
// replaced one.
reply upload(exchange& ex, const std::string& name, const requester& who);

}  // namespace fsrv::server::http
