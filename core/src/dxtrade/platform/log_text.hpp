#pragma once
// Shortening texts for diagnostics lines without cutting a UTF-8 sequence in half.

#include <cstddef>
#include <string_view>

namespace ostrevan::dxtrade {

// The first `max_chars` characters (code points) of `text`; bytes that start no sequence count as one.
inline std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  std::size_t chars = 0;
  while (i < text.size() && chars < max_chars) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++chars;
  }
  return text.substr(0, i);
}

}  // namespace ostrevan::dxtrade
