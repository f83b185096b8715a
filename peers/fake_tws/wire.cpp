/*
 * Turns values into NUL-terminated text fields and back. Each numeric add formats its value and
 * passes it to the string_view overload, the one place that appends to the payload and counts
 * fields. frame() measures the payload at the moment of the call, so later fields need a new
 * frame.
 */
#include "wire.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace ostrevan::fake_tws {

Message& Message::add(std::string_view text) {
  payload_.append(text);
  payload_.push_back('\0');
  ++fields_;
  return *this;
}

Message& Message::add(int value) { return add(std::to_string(value)); }

Message& Message::add(long long value) { return add(std::to_string(value)); }

Message& Message::add(double value) { return add(format_double(value)); }

// The prefix leaves out its own four bytes: payload "71" plus NUL gives 00 00 00 03.
std::string Message::frame() const { return length_prefix(static_cast<std::uint32_t>(payload_.size())) + payload_; }

std::string length_prefix(std::uint32_t n) {
  std::string out(4, '\0');
  out[0] = static_cast<char>((n >> 24) & 0xFF);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
  return out;
}

std::vector<std::string> split_fields(std::string_view payload) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // "a\0\0b\0" yields "a", "", "b"; start then equals the size, so no empty field trails.
  while (start < payload.size()) {
    const auto nul = payload.find('\0', start);
    if (nul == std::string_view::npos) {
      out.emplace_back(payload.substr(start));
      break;
    }
    out.emplace_back(payload.substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::string format_double(double v) {
  // to_chars would write "inf", so infinities are handled first.
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string format_price(double v) {
  // Rounded to cents through integers so the text never depends on the C library's locale.
  const long long cents = std::llround(v * 100.0);
  // The sign is printed separately because whole can be 0: -0.05 gives cents -5, then "-0.05".
  const long long whole = (cents < 0 ? -cents : cents) / 100;
  const long long frac = (cents < 0 ? -cents : cents) % 100;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", whole, frac);
  return buf;
}

std::optional<long long> read_int(std::string_view text) {
  long long v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  // from_chars rejects a leading plus.
  if (b != e && *b == '+') ++b;
  const auto r = std::from_chars(b, e, v);
  // "12x" stops short of e and an overflow sets ec, so both give nullopt.
  if (r.ec != std::errc{} || r.ptr != e || b == e) return std::nullopt;
  return v;
}

std::optional<double> read_double(std::string_view text) {
  double v = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  const auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc{} || r.ptr != e || b == e) return std::nullopt;
  return v;
}

}  // namespace ostrevan::fake_tws
