#pragma once
// Small checks on UTF-8 text shared by the settings file and the credential store. Pure functions, safe from
// any thread.

#include <cstddef>
#include <optional>
#include <string_view>

namespace ostrevan {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
bool is_valid_utf8(std::string_view text) noexcept;

// The number of UTF-16 code units the text takes (one per character of the Basic Multilingual Plane, two
// for every other character); nullopt when the text is not well-formed UTF-8.
std::optional<std::size_t> utf16_length(std::string_view text) noexcept;

}  // namespace ostrevan
