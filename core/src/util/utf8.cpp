/*
 * Validation and UTF-16 counting stop at the first character decode_utf8 does not call valid;
 * cutting a prefix checks only continuation bits, so it takes malformed text too.
 */
#include "util/utf8.hpp"

namespace ostrevan {

bool is_valid_utf8(std::string_view text) noexcept { return utf16_length(text).has_value(); }

std::optional<std::size_t> utf16_length(std::string_view text) noexcept {
  std::size_t units = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_utf8(text, pos);
    if (c.status != Utf8Char::Status::valid) return std::nullopt;
    units += utf16_units(c.code_point);
    pos += c.bytes;
  }
  return units;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    // Taken whatever it is, so the loop always advances: bytes 80 80 41 cut to one character give
    // 80 80.
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return text.substr(0, i);
}

}  // namespace ostrevan
