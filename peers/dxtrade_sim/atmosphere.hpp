// Atmosphere wire helpers of the simulator: message-size tracking, tracking ids, cut points.
// Pure functions; callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>

namespace ostrevan::sim {

// Number of UTF-16 code units of a UTF-8 text, i.e. what a Java or JavaScript string length gives for it.
// Characters outside the Basic Multilingual Plane count two; a byte that does not start a well-formed UTF-8
// sequence counts one, as the replacement character a lenient decoder puts in its place would.
std::size_t utf16_length(std::string_view utf8);

// One Atmosphere write with message-size tracking: "<len>|<text>", len in UTF-16 units. A text made only of
// white space is written as it is, without a prefix, as the stock server does.
std::string track_size(std::string_view text);

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
std::string random_uuid(std::mt19937_64& rng);

// `bytes` random bytes as hexadecimal digits.
std::string random_hex(std::mt19937_64& rng, std::size_t bytes, bool upper_case);

// The largest position <= pos that does not fall inside a UTF-8 sequence (so a cut there leaves two valid texts).
std::size_t utf8_boundary_at_or_before(std::string_view text, std::size_t pos);

}  // namespace ostrevan::sim
