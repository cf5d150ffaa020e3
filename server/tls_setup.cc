#include "server/tls_setup.h"

#include "server/output.h"

namespace fsrv::server {

std::optional<base::tls_context> open_tls(const server_config& config) {
  if (!config.uses_tls()) return base::tls_context();
  base::tls_context_result made = base::make_server_tls(config.tls_cert, config.tls_key);
  if (made.ctx) {
    trace(".....TLS on every connection.....\n");
    return std::move(made.ctx);
  }
  switch (made.failed_part) {
    case base::tls_part::certificate:
      trace("\nTLS error: TLS_CERT %s: %s\nExiting...\n", config.tls_cert.c_str(),
            made.failure.c_str());
      break;
    case base::tls_part::key:
      trace("\nTLS error: TLS_KEY %s: %s\nExiting...\n", config.tls_key.c_str(),
            made.failure.c_str());
      break;
    case base::tls_part::pair:
      trace("\nTLS error: TLS_KEY %s does not match TLS_CERT %s: %s\nExiting...\n",
            config.tls_key.c_str(), config.tls_cert.c_str(), made.failure.c_str());
      break;
    case base::tls_part::library:
      trace("\nTLS error: %s\nExiting...\n", made.failure.c_str());
      break;
  }
  return std::nullopt;
}

}  // namespace fsrv::server
