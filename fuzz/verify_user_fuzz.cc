// verify_user on arbitrary password-file bytes and credentials, against a plain model of
// the line rules: user name, one space, password, one space, the access-right byte; the
// first matching line that carries a right wins, and a NUL right ends the check with none.
// Input: the user name, NUL, the password, NUL, then the password file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/trace_sink.h"
#include "base/unique_fd.h"
#include "server/login.h"
#include "server/password_match.h"  // server::plain_field_capacity

namespace base = fsrv::base;
namespace server = fsrv::server;

namespace {

void fail(const char* what) {
  std::fprintf(stderr, "verify_user: %s\n", what);
  std::abort();
}

// The text up to the next NUL (or the end), and rest moved past that NUL.
std::string take_text(std::string_view& rest) {
  const std::size_t end = std::min(rest.find('\0'), rest.size());
  std::string text(rest.substr(0, end));
  rest.remove_prefix(std::min(end + 1, rest.size()));
  return text;
}

bool model_matches(const std::string& line_user, const std::string& line_password,
                   const std::string& user, const std::string& password) {
  return line_user.size() <= server::plain_field_capacity && line_user == user &&
         line_password.size() <= server::plain_field_capacity && line_password == password;
}

char model(std::string_view file, const std::string& user, const std::string& password) {
  int field = 0;
  std::string line_user;
  std::string line_password;
  bool matches = false;
  for (const char b : file) {
    if (field == 0 && b != ' ') line_user += b;
    if (field == 1 && b != ' ') line_password += b;
    if (field == 2 && matches && b != '\n') return b;
    if (b == ' ' && ++field == 2) matches = model_matches(line_user, line_password, user, password);
    if (b == '\n') {
      field = 0;
      line_user.clear();
      line_password.clear();
      matches = false;
    }
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  silence_trace();
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string user = take_text(rest);
  const std::string password = take_text(rest);
  // Password fields in crypt(3) form are left out: what one costs is set in the field
  // itself (rounds), by whoever writes the file, and libcrypt is not what is tested here.
  if (rest.find('$') != std::string_view::npos) return 0;
  const base::unique_fd file(::memfd_create("passwd", MFD_CLOEXEC));
  if (!file) fail("memfd_create");
  if (::write(file.get(), rest.data(), rest.size()) != static_cast<ssize_t>(rest.size()))
    fail("write");
  const std::string path = "/proc/self/fd/" + std::to_string(file.get());
  const char right = server::verify_user(user.c_str(), password.c_str(), path).granted();
  if (right != model(rest, user, password)) fail("access right differs from the model");
  return 0;
}
