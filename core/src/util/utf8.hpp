#pragma once
// Walking UTF-8 text: one decoder of the character at a position, and the walks the program makes with it.
// Well-formed is RFC 3629's UTF-8: no overlong forms, no surrogates (U+D800 to U+DFFF), nothing past U+10FFFF.
// Callers choose what a byte that starts no well-formed character means to them (refuse the text, count it as
// one unit, replace it by U+FFFD). Pure functions; any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ostrevan {

struct Utf8Char {
  enum class Status : std::uint8_t {
    valid,      // a well-formed character of `bytes` bytes
    invalid,    // the byte starts no well-formed character
    truncated,  // the text ends inside a character whose bytes so far are well-formed
  };
  Status status = Status::invalid;
  std::size_t bytes = 1;    // the character's length when valid, 1 otherwise
  char32_t code_point = 0;  // when valid
};

// The character that starts at text[pos]; `pos` must be inside the text.
inline Utf8Char decode_utf8(std::string_view text, std::size_t pos) noexcept {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[pos + k]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return {Utf8Char::Status::valid, 1, lead};
  std::size_t length = 0;
  char32_t cp = 0;
  // The second byte's range is narrower after some leads: that is where overlong forms, surrogates and values
  // past U+10FFFF are refused.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    cp = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    cp = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    cp = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {};
  }
  const std::size_t present = text.size() - pos < length ? text.size() - pos : length;
  for (std::size_t k = 1; k < present; ++k) {
    const unsigned char c = byte(k);
    if (k == 1 ? (c < low || c > high) : (c & 0xC0) != 0x80) return {};
    cp = (cp << 6) | (c & 0x3F);
  }
  if (present < length) return {Utf8Char::Status::truncated, 1, 0};
  return {Utf8Char::Status::valid, length, cp};
}

// UTF-16 code units of a character: two above U+FFFF, one otherwise.
constexpr std::size_t utf16_units(char32_t code_point) noexcept { return code_point >= 0x10000 ? 2 : 1; }

// True when the whole text is well-formed.
bool is_valid_utf8(std::string_view text) noexcept;

// The UTF-16 code units well-formed text takes; nothing when the text is not well-formed.
std::optional<std::size_t> utf16_length(std::string_view text) noexcept;

// The first `max_chars` characters of `text`, never cutting a character in half. A character is a lead byte
// and the continuation bytes after it; a byte that starts nothing counts as one.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) noexcept;

}  // namespace ostrevan
