#pragma once

#include <optional>

#include "base/tls.h"
#include "server/config.h"

namespace fsrv::server {

// The TLS context of the settings, read once at start: empty when connections are plain.
// nullopt when the certificate or key cannot be used; the trace then names the setting,
// the file and the library's reason, and the server must not start.
std::optional<base::tls_context> open_tls(const server_config& config);

}  // namespace fsrv::server
