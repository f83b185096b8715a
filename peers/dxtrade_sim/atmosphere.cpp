/*
 * Prefixes text with its length, makes random hex and UUID text, and finds character boundaries in
 * UTF-8. The length counts UTF-16 units, found by walking the text one well-formed sequence at a
 * time. Random text depends only on the caller's generator, so equal generator states give equal
 * results.
 */
#include "atmosphere.hpp"

#include <algorithm>

namespace ostrevan::sim {

namespace {

bool is_continuation(unsigned char c) { return (c & 0xC0U) == 0x80U; }

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when none starts there.
std::size_t sequence_length(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF)
    need = 1;
  else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // E0 followed by less than A0 would be overlong; ED followed by more than 9F would encode a
    // surrogate.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // The last byte needed is at i + need, so that index must exist.
  if (i + need >= text.size()) return 0;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  if (second < lo || second > hi) return 0;
  for (std::size_t k = 2; k <= need; ++k)
    if (!is_continuation(static_cast<unsigned char>(text[i + k]))) return 0;
  return need + 1;
}

}  // namespace

std::size_t utf16_length(std::string_view utf8) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t n = sequence_length(utf8, i);
    // A malformed byte counts as one unit, and the walk resumes at the next byte.
    if (n == 0) {
      ++units;
      ++i;
      continue;
    }
    // Four-byte sequences encode code points above U+FFFF, which take a surrogate pair.
    units += (n == 4) ? 2 : 1;
    i += n;
  }
  return units;
}

std::string track_size(std::string_view text) {
  const bool blank =
      std::all_of(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
  // Whitespace alone goes out without a prefix; empty text also counts as blank but becomes "0|".
  if (blank && !text.empty()) return std::string(text);
  std::string out = std::to_string(utf16_length(text));
  out += '|';
  out += text;
  return out;
}

std::string random_hex(std::mt19937_64& rng, std::size_t bytes, bool upper_case) {
  static constexpr char lower[] = "0123456789abcdef";
  static constexpr char upper[] = "0123456789ABCDEF";
  const char* digits = upper_case ? upper : lower;
  std::string out;
  out.reserve(bytes * 2);
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xFFU);
    out += digits[b >> 4];
    out += digits[b & 0xFU];
  }
  return out;
}

std::string random_uuid(std::mt19937_64& rng) {
  std::string hex = random_hex(rng, 16, false);
  hex[12] = '4';                 // version 4
  hex[16] = "89ab"[rng() & 3U];  // RFC 4122 variant
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' + hex.substr(16, 4) + '-' +
         hex.substr(20, 12);
}

// A position inside a character moves back to its lead byte: in a three-byte character at 0, 2
// gives 0.
std::size_t utf8_boundary_at_or_before(std::string_view text, std::size_t pos) {
  pos = std::min(pos, text.size());
  while (pos > 0 && pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) --pos;
  return pos;
}

}  // namespace ostrevan::sim
