#include "server/tls_setup.h"

#include <sys/stat.h>

#include "server/key_permissions.h"
#include "server/output.h"

namespace fsrv::server {

namespace {

// A warning, and the server goes on: the key may be in a place where only the server's
// user can reach it anyway, and a refusal to start would turn a hint into an outage.
void warn_if_open(const std::string& key_path) {
  struct stat st{};
  if (::stat(key_path.c_str(), &st) != 0 || !key_too_open(st)) return;
  report("Warning: TLS_KEY %s: permissions %04o are too open; the key should be readable by "
         "its owner alone (0600), or also by its group when root owns it (0640)\n",
         key_path.c_str(), static_cast<unsigned>(st.st_mode & 07777));
}

}  // namespace

std::optional<base::tls_context> open_tls(const server_config& config) {
  if (!config.uses_tls()) return base::tls_context();
  warn_if_open(config.tls_key);
  base::result<base::tls_context, base::tls_context_error> made =
      base::make_server_tls(config.tls_cert, config.tls_key);
  if (made) {
    trace(".....TLS on every connection.....\n");
    return std::move(*made);
  }
  const char* reason = made.failure().cause.reason.c_str();
  switch (made.failure().kind) {
    case base::tls_part::certificate:
      trace("\nTLS error: TLS_CERT %s: %s\nExiting...\n", config.tls_cert.c_str(),
            reason);
      break;
    case base::tls_part::key:
      trace("\nTLS error: TLS_KEY %s: %s\nExiting...\n", config.tls_key.c_str(),
            reason);
      break;
    case base::tls_part::pair:
      trace("\nTLS error: TLS_KEY %s does not match TLS_CERT %s: %s\nExiting...\n",
            config.tls_key.c_str(), config.tls_cert.c_str(), reason);
      break;
    case base::tls_part::library:
      trace("\nTLS error: %s\nExiting...\n", reason);
      break;
  }
  return std::nullopt;
}

}  // namespace fsrv::server
