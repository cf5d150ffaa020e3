/*
 * Stores a requested name in the login record's fixed field, or refuses it whole when it exceeds
 * 29 bytes.
 */
#include "server/file_name.h"

#include <cstring>

#include "server/output.h"

namespace fsrv::server {

bool take_file_name(login_record& login, std::string_view name) {
  if (name.size() > field_capacity) return false;
  // Zeroing all 30 bytes ends even a 29-byte name with a NUL.
  std::memset(login.file_name, 0, sizeof login.file_name);
  std::memcpy(login.file_name, name.data(), name.size());
  return true;
}

outcome refused_name_too_long(std::string_view name) {
  return refused(telling(protocol::reason_code::name_too_long, name),
                 trace_text("\nFile name longer than %zu characters....\n", field_capacity));
}

}  // namespace fsrv::server
