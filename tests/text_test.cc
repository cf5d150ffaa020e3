// How bytes look on a terminal: well-formed UTF-8, printable characters, sequences cut
// short, and the control characters of file names.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/text.h"

namespace fsrv::test {

namespace {

using namespace std::string_literals;

// One row of the table: some bytes and what three functions must say about the sequence they start
// with. What follows that sequence does not count, so "ab" expects 1, 1 and false.
struct text_case {
  const char* label;
  std::string bytes;
  // 0 where no complete, well-formed sequence starts the bytes, as for empty input. "\xe9t" gives
  // 0 because 0xE9 leads three bytes and 't' is no continuation.
  std::size_t sequence;   // utf8_sequence_length
  // Either equal to sequence or 0. A control character is well-formed yet not printable: U+009B
  // expects 2 and then 0.
  std::size_t printable;  // printable_char_length
  // True only while more bytes could still complete a valid character. "\xe2\x82" can become the
  // euro sign, but "\xe0\x80" is already overlong, since the byte after 0xE0 must be at least
  // 0xA0.
  bool cut_short;         // utf8_cut_short
};

// The rows sit on both sides of each boundary: U+D7FF and U+E000 pass while the surrogates between
// them fail, and U+10FFFF passes while the next code point fails.
TEST(Text, ClassifiesTheSequenceAtTheStart) {
  // The NUL row needs the s suffix: a plain literal would end at its first zero byte and give an
  // empty string.
  const text_case cases[] = {
      {"empty", "", 0, 0, false},
      {"a letter, more after it", "ab", 1, 1, false},
      {"space", " ", 1, 1, false},
      {"tilde", "~", 1, 1, false},
      {"NUL", "\0"s, 1, 0, false},
      {"newline", "\n", 1, 0, false},
      {"ESC", "\x1b[2J", 1, 0, false},
      {"BEL", "\a", 1, 0, false},
      {"unit separator", "\x1f", 1, 0, false},
      {"DEL", "\x7f", 1, 0, false},
      {"U+0080, the first C1", "\xc2\x80", 2, 0, false},
      {"U+009B, CSI", "\xc2\x9b[2J", 2, 0, false},
      {"U+009F, the last C1", "\xc2\x9f", 2, 0, false},
      {"U+00A0", "\xc2\xa0", 2, 2, false},
      {"e acute", "\xc3\xa9t\xc3\xa9", 2, 2, false},
      {"U+07FF", "\xdf\xbf", 2, 2, false},
      {"U+0800", "\xe0\xa0\x80", 3, 3, false},
      {"euro sign", "\xe2\x82\xac", 3, 3, false},
      {"U+D7FF", "\xed\x9f\xbf", 3, 3, false},
      {"U+E000", "\xee\x80\x80", 3, 3, false},
      {"U+FFFF", "\xef\xbf\xbf", 3, 3, false},
      {"U+10000", "\xf0\x90\x80\x80", 4, 4, false},
      {"an emoji", "\xf0\x9f\x98\x80", 4, 4, false},
      {"U+10FFFF", "\xf4\x8f\xbf\xbf", 4, 4, false},
      {"a raw CSI byte", "\x9b", 0, 0, false},
      {"a lone continuation byte", "\x80x", 0, 0, false},
      {"a Latin-1 e acute", "\xe9t", 0, 0, false},
      {"overlong NUL", "\xc0\x80", 0, 0, false},
      {"overlong slash", "\xc1\xaf", 0, 0, false},
      {"overlong three bytes", "\xe0\x9f\xbf", 0, 0, false},
      {"overlong four bytes", "\xf0\x8f\xbf\xbf", 0, 0, false},
      {"surrogate U+D800", "\xed\xa0\x80", 0, 0, false},
      {"surrogate U+DFFF", "\xed\xbf\xbf", 0, 0, false},
      {"above U+10FFFF", "\xf4\x90\x80\x80", 0, 0, false},
      {"lead 0xF5", "\xf5\x80\x80\x80", 0, 0, false},
      {"lead 0xFF", "\xff", 0, 0, false},
      {"a two-byte lead and a letter", "\xc3x", 0, 0, false},
      {"a three-byte lead, one continuation, a letter", "\xe2\x82x", 0, 0, false},
      {"a four-byte lead and three letters", "\xf0xyz", 0, 0, false},
      {"a two-byte lead alone", "\xc3", 0, 0, true},
      {"a C1 lead alone", "\xc2", 0, 0, true},
      {"a three-byte lead alone", "\xe2", 0, 0, true},
      {"a three-byte lead and one continuation", "\xe2\x82", 0, 0, true},
      {"a four-byte lead and two continuations", "\xf0\x9f\x98", 0, 0, true},
      {"the start of an overlong form", "\xe0\x80", 0, 0, false},
      {"the start of a surrogate", "\xed\xa0", 0, 0, false},
      {"the start of a code point above U+10FFFF", "\xf4\x90", 0, 0, false},
  };
  for (const text_case& c : cases) {
    // Names the row in a failure message, as the expectations below show only values.
    SCOPED_TRACE(c.label);
    EXPECT_EQ(base::utf8_sequence_length(c.bytes), c.sequence);
    EXPECT_EQ(base::printable_char_length(c.bytes), c.printable);
    EXPECT_EQ(base::utf8_cut_short(c.bytes), c.cut_short);
  }
}

// A byte from 0x80 to 0x9F counts as a control when it stands outside a well-formed sequence,
// while other stray bytes do not. So a name ending in "\xe2\x82" is flagged for its 0x82, one
// ending in "\xe2\xa2" is not, and the 0x9B in "\xc3\x9b" is part of a letter.
TEST(Text, FindsTheControlCharactersOfAName) {
  const std::pair<std::string, bool> cases[] = {
      {"", false},
      {"plain.txt", false},
      {"with space ~!<>", false},
      {"caf\xc3\xa9", false},
      {"\xe2\x82\xac and \xf0\x9f\x98\x80", false},
      {"Latin-1 caf\xe9", false},   // names are bytes: a non-UTF-8 letter is no control
      {"cut short \xe2\xa2", false},
      {"cut short by a raw 0x82: \xe2\x82", true},
      {"\x1b]0;PWNED\a\x1b[2J\x1b[31mX", true},
      {"tab\there", true},
      {"new\nline", true},
      {"carriage\r", true},
      {"\x01", true},
      {"del\x7f", true},
      {"C1 \xc2\x9b[2J", true},
      {"C1 \xc2\x85", true},
      {"a raw CSI \x9b[2J", true},
      {"a raw 0x80 \x80", true},
      {"U+00A0 \xc2\xa0 is no control", false},
      {"a continuation 0x9B inside a letter: \xc3\x9b", false},
  };
  for (const auto& [name, control] : cases) EXPECT_EQ(base::has_control_characters(name), control) << name;
}

}  // namespace

}  // namespace fsrv::test
