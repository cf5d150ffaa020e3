// verify_user on arbitrary password-file bytes and credentials, against a plain model of
// the line rules: user name, one space, password, one space, the access-right byte; the
// first matching line that carries a right wins, and a NUL right ends the check with none.
// The fingerprint of the user's lines is the MAC of exactly the lines whose user name is the
// user's, and is there exactly when one of them can grant a right: whoever may log in has
// one.
// Input: the user name, NUL, the password, NUL, then the password file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <crypt.h>

#include "fuzz/trace_sink.h"
#include "base/hmac_sha256.h"
#include "base/unique_fd.h"
#include "server/login.h"
#include "server/password_file.h"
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

// The user's lines, each with its newline, and whether one of them can grant a right.
struct user_lines {
  std::string bytes;
  bool grants = false;
};

user_lines model_lines(std::string_view file, std::string_view user) {
  user_lines ours;
  while (!file.empty()) {
    const std::size_t end = std::min(file.find('\n'), file.size() - 1) + 1;
    const std::string_view line = file.substr(0, end);
    file.remove_prefix(end);
    const std::size_t first = line.find(' ');
    if (first == std::string_view::npos || line.substr(0, first) != user ||
        user.size() > server::plain_field_capacity)
      continue;
    ours.bytes += line;
    const std::size_t second = line.find(' ', first + 1);
    if (second == std::string_view::npos || second + 1 >= line.size()) continue;
    const char right = line[second + 1];
    const bool password_fits = second - first - 1 <= CRYPT_OUTPUT_SIZE - 1;
    ours.grants = ours.grants || (right != '\n' && right != '\0' && password_fits);
  }
  return ours;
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
  static constexpr unsigned char key[] = {'f', 'u', 'z', 'z'};
  const std::optional<base::sha256_digest> fingerprint = server::fingerprint_user(user, path, key);
  if (right != 0 && !fingerprint) fail("a user who may log in has no fingerprint");
  const user_lines expected = model_lines(rest, user);
  if (fingerprint.has_value() != expected.grants) fail("a fingerprint where the model has none, or none where it has one");
  if (fingerprint) {
    const std::optional<base::sha256_digest> mac = base::hmac_sha256_of(
        key, {reinterpret_cast<const unsigned char*>(expected.bytes.data()), expected.bytes.size()});
    if (fingerprint != mac) fail("the fingerprint is not of the user's lines");
  }
  return 0;
}
