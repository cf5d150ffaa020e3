#include "base/text.h"

namespace fsrv::base {

namespace {

unsigned byte_at(std::string_view s, std::size_t i) { return static_cast<unsigned char>(s[i]); }

// The length of the sequence that lead begins and the range its second byte must fall
// in, so that no overlong form, surrogate or code point above U+10FFFF gets through;
// length 0 for a byte that begins no sequence (a continuation byte, 0xC0, 0xC1, 0xF5 up).
struct lead_form {
  std::size_t length;
  unsigned low;
  unsigned high;
};

lead_form form_of(unsigned lead) {
  if (lead < 0x80) return {1, 0, 0};
  if (lead < 0xC2) return {0, 0, 0};
  if (lead < 0xE0) return {2, 0x80, 0xBF};
  if (lead == 0xE0) return {3, 0xA0, 0xBF};
  if (lead == 0xED) return {3, 0x80, 0x9F};
  if (lead < 0xF0) return {3, 0x80, 0xBF};
  if (lead == 0xF0) return {4, 0x90, 0xBF};
  if (lead < 0xF4) return {4, 0x80, 0xBF};
  if (lead == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes of s, from its start and up to the sequence's length, fit the form.
std::size_t fitting_bytes(std::string_view s, const lead_form& form) {
  std::size_t i = 1;
  for (; i < form.length && i < s.size(); ++i) {
    const unsigned b = byte_at(s, i);
    const unsigned low = i == 1 ? form.low : 0x80;
    const unsigned high = i == 1 ? form.high : 0xBF;
    if (b < low || b > high) break;
  }
  return i;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const lead_form form = form_of(byte_at(s, 0));
  if (form.length == 0) return 0;
  return fitting_bytes(s, form) == form.length ? form.length : 0;
}

std::size_t printable_char_length(std::string_view s) {
  const std::size_t n = utf8_sequence_length(s);
  if (n == 1) {
    const unsigned b = byte_at(s, 0);
    return b >= 0x20 && b != 0x7F ? 1 : 0;
  }
  // U+0080 to U+009F: 0xC2 and a second byte up to 0x9F.
  if (n == 2 && byte_at(s, 0) == 0xC2 && byte_at(s, 1) <= 0x9F) return 0;
  return n;
}

bool utf8_cut_short(std::string_view s) {
  if (s.empty()) return false;
  const lead_form form = form_of(byte_at(s, 0));
  return form.length > s.size() && fitting_bytes(s, form) == s.size();
}

bool has_control_characters(std::string_view name) {
  while (!name.empty()) {
    const std::size_t n = utf8_sequence_length(name);
    if (n > 0 && printable_char_length(name) == 0) return true;
    const unsigned b = byte_at(name, 0);
    if (n == 0 && b >= 0x80 && b <= 0x9F) return true;
    name.remove_prefix(n > 0 ? n : 1);
  }
  return false;
}

}  // namespace fsrv::base
