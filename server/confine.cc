#include "server/confine.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/output.h"

opened_path open_beneath(int root, const std::string& path, int flags) {
  open_how how{};
  how.flags = static_cast<unsigned>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  opened_path result;
  // EAGAIN: a rename elsewhere raced with the resolution of a "..": the kernel asks for
  // another try.
  long fd = -1;
  for (int attempt = 0; attempt < 16; ++attempt) {
    fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
    if (fd >= 0 || (errno != EINTR && errno != EAGAIN)) break;
  }
  if (fd >= 0) {
    result.status = open_status::opened;
    result.fd.reset(static_cast<int>(fd));
    return result;
  }
  result.error = errno;
  result.status = result.error == EXDEV ? open_status::outside : open_status::failed;
  return result;
}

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
