/*
 * Checks the UTF-8 helpers on single sequences and on a short mixed text: what decode_utf8 reports
 * at offset 0, whether the whole text is valid, how many UTF-16 units it takes, and where a prefix
 * may end. The three results for a text must agree, since one table row drives them all.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "util/utf8.hpp"

namespace ostrevan {
namespace {

// The edges of well-formed UTF-8: the first and last lead bytes, and the second-byte ranges that refuse
// overlong forms, surrogates and values past U+10FFFF.
TEST(Utf8, DecodeAtTheEdgesOfWellFormedText) {
  using S = Utf8Char::Status;
  const struct {
    const char* name;
    std::string text;
    S status;
    std::size_t bytes;
    char32_t code_point;
    std::optional<std::size_t> utf16;  // of the whole text
  } cases[] = {
      {"ASCII", "A", S::valid, 1, U'A', 1},
      {"two bytes", "\xC3\xA9", S::valid, 2, U'\u00E9', 1},
      {"lowest three-byte", "\xE0\xA0\x80", S::valid, 3, U'\u0800', 1},
      {"last before the surrogates", "\xED\x9F\xBF", S::valid, 3, U'\uD7FF', 1},
      {"lowest four-byte", "\xF0\x90\x80\x80", S::valid, 4, U'\U00010000', 2},
      {"highest code point", "\xF4\x8F\xBF\xBF", S::valid, 4, U'\U0010FFFF', 2},
      {"overlong two-byte", "\xC1\xBF", S::invalid, 1, 0, std::nullopt},
      {"overlong three-byte", "\xE0\x9F\xBF", S::invalid, 1, 0, std::nullopt},
      {"surrogate", "\xED\xA0\x80", S::invalid, 1, 0, std::nullopt},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", S::invalid, 1, 0, std::nullopt},
      {"past U+10FFFF", "\xF4\x90\x80\x80", S::invalid, 1, 0, std::nullopt},
      {"lead byte past F4", "\xF5\x80\x80\x80", S::invalid, 1, 0, std::nullopt},
      {"continuation byte alone", "\x80", S::invalid, 1, 0, std::nullopt},
      {"ASCII where a continuation belongs",
       "\xE2\x82"
       "A",
       S::invalid, 1, 0, std::nullopt},
      {"cut after a well-formed start", "\xE2\x82", S::truncated, 1, 0, std::nullopt},
      {"cut after a lead alone", "\xF0", S::truncated, 1, 0, std::nullopt},
      {"cut after an ill-formed start", "\xE0\x80", S::invalid, 1, 0, std::nullopt},
  };
  // Truncated means that more bytes could still complete the character: E2 82 could, but E0 80
  // could not, as E0 needs a second byte of A0 or above. Both kinds report one byte, and neither
  // has a UTF-16 length. Code points past U+FFFF take two units.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Utf8Char got = decode_utf8(c.text, 0);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.bytes, c.bytes);
    if (c.status == S::valid) EXPECT_EQ(got.code_point, c.code_point);
    EXPECT_EQ(utf16_length(c.text), c.utf16);
    EXPECT_EQ(is_valid_utf8(c.text), c.utf16.has_value());
  }
}

TEST(Utf8, PrefixNeverCutsACharacter) {
  const std::string text = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, é, 😀, z
  const struct {
    std::size_t max_chars;
    std::string prefix;
  } cases[] = {{0, ""}, {1, "a"}, {2, "a\xC3\xA9"}, {3, "a\xC3\xA9\xF0\x9F\x98\x80"}, {4, text}, {10, text}};
  // The limit counts characters, not bytes: 3 gives seven bytes (1 + 2 + 4). A limit at or past
  // the end returns the whole text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max_chars);
    EXPECT_EQ(utf8_prefix(text, c.max_chars), c.prefix);
  }
}

}  // namespace
}  // namespace ostrevan
