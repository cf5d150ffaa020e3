#include "server/confine.h"


#include <cstring>

#include "server/output.h"

namespace fsrv::server {

bool take_file_name(login_record& login, std::string_view name) {
  if (name.size() > field_capacity) {
    trace("\nFile name longer than %zu characters....\n", field_capacity);
    return false;
  }
  std::memset(login.file_name, 0, sizeof login.file_name);
  std::memcpy(login.file_name, name.data(), name.size());
  return true;
}

void trace_refusal(const char* name, const char* reason) {
  trace("\nRefused - %s %s\n", name, reason);
}

}  // namespace fsrv::server
