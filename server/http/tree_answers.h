#pragma once

#include <string_view>

#include "protocol/reasons.h"
#include "server/http/response.h"

namespace fsrv::server::http {

// The HTTP status of a reason the served tree gives (404 for a missing file, 409 for a
// name the tree's rules refuse, 413 and 507 for the upload limits...).
unsigned status_of(protocol::reason_code code);

// The refusal for a reason of the tree about name. A protected file is no file to a
// client: it is told what a missing one gets.
response refusal_of(protocol::reason_code code, std::string_view name);

}  // namespace fsrv::server::http
