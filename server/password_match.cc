#include "server/password_match.h"

#include <crypt.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace fsrv::server {

namespace {

bool is_crypt_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// libcrypt's working area (32 KiB, too much for the stack). It holds what was derived
// from the password, so it is wiped before it goes back to the heap.
struct crypt_workspace {
  std::unique_ptr<crypt_data> data = std::make_unique<crypt_data>();
  crypt_workspace() = default;
  crypt_workspace(const crypt_workspace&) = delete;
  crypt_workspace& operator=(const crypt_workspace&) = delete;
  ~crypt_workspace() { explicit_bzero(data.get(), sizeof *data); }
};

// Runs crypt(3) on given with field as the setting and hands over the hash (nullptr for
// a setting libcrypt cannot use) while the workspace that holds it lives.
template <typename Use>
bool with_crypt(const char* given, std::string_view field, Use use) {
  if (field.size() >= CRYPT_OUTPUT_SIZE) return false;
  const crypt_workspace work;
  crypt_data& data = *work.data;
  std::memcpy(data.setting, field.data(), field.size());
  return use(crypt_rn(given, data.setting, &data, sizeof data));
}

bool crypt_matches(const char* given, std::string_view field) {
  return with_crypt(given, field, [field](const char* hash) {
    return hash && same_text(hash, field, CRYPT_OUTPUT_SIZE - 1);
  });
}

}  // namespace

bool same_text(std::string_view a, std::string_view b, std::size_t capacity) {
  if (a.size() > capacity || b.size() > capacity) return false;
  // Every byte up to capacity is looked at, the shorter text padded with NULs, and the
  // length difference folded in with the rest, so nothing ends the loop early.
  volatile unsigned difference = a.size() != b.size();
  for (std::size_t i = 0; i < capacity; ++i) {
    const unsigned char x = i < a.size() ? a[i] : 0;
    const unsigned char y = i < b.size() ? b[i] : 0;
    difference = difference | static_cast<unsigned>(x ^ y);
  }
  return difference == 0;
}

// A field in the form crypt(3) writes: "$id$...".
bool takes_crypt(std::string_view field) {
  if (field.size() < 3 || field[0] != '$') return false;
  const std::size_t id_end = field.find('$', 1);
  if (id_end == std::string_view::npos || id_end == 1) return false;
  const std::string_view id = field.substr(1, id_end - 1);
  return std::all_of(id.begin(), id.end(), is_crypt_id_char);
}

void spend_crypt(const char* given, std::string_view field) {
  with_crypt(given, field, [](const char*) { return false; });
}

bool password_matches(const char* given, std::string_view field) {
  if (takes_crypt(field)) return crypt_matches(given, field);
  return same_text(given, field, plain_field_capacity);
}

}  // namespace fsrv::server
