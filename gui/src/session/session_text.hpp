#pragma once
// Text helpers of the session controller and the trading commands: Unicode upper-casing and the forms the
// diagnostics lines use for optional values. Pure functions; any thread.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevan {

// The whole text converted with the Unicode default upper-case mapping (one character may become several: the
// German sharp s becomes "SS"), whatever the process locale: "ibm" is "IBM" under a Turkish locale too. Bytes
// that are not valid UTF-8 are first replaced by U+FFFD.
std::string unicode_upper(std::string_view text);

// A text in double quotation marks with backslash escapes for quote, backslash and control characters.
std::string quoted_text(std::string_view text);

// None, or Some("text").
std::string optional_text(const std::optional<std::string>& value);

// None, or Some({"key": "value", "key2": "value2"}).
std::string optional_map(const std::optional<std::map<std::string, std::string>>& value);

// None, or Some(12.5) / Some(100.0): a float written so that it reads as a float.
std::string optional_float(const std::optional<double>& value);

// A quantity as a plain decimal number: 100, 0.5.
std::string plain_number(double value);

}  // namespace ostrevan
