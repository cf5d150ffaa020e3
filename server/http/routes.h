#pragma once

#include "server/http/exchange.h"

namespace fsrv::server::http {

// Answers the request whose head ex.reader holds (its body, if any, taken from ex.in and
// the connection as the route needs): the listing, a file, an upload, the login and
// logout, the page's own files. Every rule of the tree is the served-tree domain's.
reply route_request(exchange& ex);

}  // namespace fsrv::server::http
