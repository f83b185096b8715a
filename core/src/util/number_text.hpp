#pragma once
// Locale-independent number text. Doubles get their shortest round-trip digits: the fewest significant digits
// that read back to the same value (std::to_chars, with a fast path for the common case of few decimals).
// Pure functions; any thread.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ostrevan {

// Room a formatted double needs at most.
inline constexpr std::size_t max_double_chars = 32;

// Writes the shortest round-trip text of `v` at `p` and returns the end. Whole numbers below 2^53 are written
// as plain digits ("100000", "-0"); values with at most eight decimals in fixed notation ("100.25",
// "0.001"); everything else as std::to_chars chooses ("1e+21", "5e-324", "inf", "nan").
inline char* format_double(char* p, double v) {
  constexpr double two53 = 9007199254740992.0;
  const double a = std::fabs(v);
  if (a < two53) {
    if (v == std::trunc(v)) {
      if (v == 0) {
        if (std::signbit(v)) *p++ = '-';
        *p++ = '0';
        return p;
      }
      return std::to_chars(p, p + 24, static_cast<std::int64_t>(v)).ptr;
    }
    if (a >= 1e-3 && a < 1e15) {
      static constexpr double pow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
      for (int k = 1; k <= 8; ++k) {
        const double product = a * pow10[k];
        if (product >= two53) break;
        // Round half up by truncation (a is positive); cheaper than a library call, and a wrong neighbour
        // is caught by the check below.
        const double scaled = static_cast<double>(static_cast<std::uint64_t>(product + 0.5));
        // Both operands are exact, so the quotient is the correctly rounded value of the decimal
        // scaled / 10^k, which is what a reader makes of the text.
        if (scaled / pow10[k] != a) continue;
        char digits[24];
        const auto n = static_cast<int>(
            std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(scaled)).ptr - digits);
        if (v < 0) *p++ = '-';
        if (n <= k) {
          *p++ = '0';
          *p++ = '.';
          for (int z = n; z < k; ++z) *p++ = '0';
          std::memcpy(p, digits, static_cast<std::size_t>(n));
          p += n;
        } else {
          std::memcpy(p, digits, static_cast<std::size_t>(n - k));
          p += n - k;
          *p++ = '.';
          std::memcpy(p, digits + (n - k), static_cast<std::size_t>(k));
          p += k;
        }
        return p;
      }
    }
  }
  return std::to_chars(p, p + max_double_chars, v).ptr;
}

inline void append_shortest(std::string& out, double v) {
  char buf[max_double_chars];
  out.append(buf, format_double(buf, v));
}

inline void append_integer(std::string& out, std::int64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline void append_unsigned(std::string& out, std::uint64_t v) {
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

inline std::string shortest_text(double v) {
  std::string s;
  append_shortest(s, v);
  return s;
}

// The form diagnostics lines use for a float: shortest round-trip, with ".0" kept on whole values so a
// float reads as a float ("100.0", "1.5", "1e+21", "inf", "NaN").
inline void append_debug_float(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  const auto start = out.size();
  append_shortest(out, v);
  if (!std::isfinite(v)) return;
  if (std::string_view(out).substr(start).find_first_of(".e") == std::string_view::npos) out += ".0";
}

}  // namespace ostrevan
