#include "session/price_tick.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ostrevan {
namespace {

constexpr int kMaxDecimals = 10;

std::string fixed(double value, int decimals) {
  char buffer[400];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) return "?";
  return std::string(buffer, r.ptr);
}

}  // namespace

double price_tick(const Instrument* instrument) {
  if (instrument != nullptr) {
    const auto& inc = instrument->priceIncrement;
    if (inc && std::isfinite(*inc) && *inc > 0) return *inc;
    const auto& precision = instrument->precision;
    if (precision && *precision >= 0 && *precision <= kMaxDecimals) return std::pow(10.0, -*precision);
  }
  return kCentTick;
}

int tick_decimals(double tick) {
  for (int d = 0; d < kMaxDecimals; ++d) {
    const double scaled = tick * std::pow(10.0, d);
    // For 0.25 the scaled values are 0.25, 2.5 and 25; the first whole one gives 2 decimals.
    if (std::fabs(scaled - std::round(scaled)) <= 1e-9 * std::max(1.0, scaled)) return d;
  }
  return kMaxDecimals;
}

double round_to_tick(double price, double tick) {
  const double n = price / tick;
  const double slack = 1e-9 * std::max(1.0, std::fabs(n));
  // A price that stands for an exact half (187.125 is stored a hair below it) still goes up.
  const double whole = n >= 0 ? std::floor(n + 0.5 + slack) : -std::floor(-n + 0.5 + slack);
  // Multiplying by the tick can leave binary noise, so the result is rounded once more at the
  // tick's decimals.
  const double scale = std::pow(10.0, tick_decimals(tick));
  return std::round(whole * tick * scale) / scale;
}

bool on_tick(double price, double tick) {
  // Measured in ticks, so the slack is a millionth of a tick at any tick size; a price nearer 0 than to
  // one tick is on no tick (0 is no price).
  const double n = price / tick;
  const double whole = std::round(n);
  return whole != 0 && std::fabs(n - whole) <= 1e-6;
}

std::string tick_price_text(double value, double tick) { return fixed(value, std::max(2, tick_decimals(tick))); }

std::string tick_text(double tick) { return fixed(tick, tick_decimals(tick)); }

}  // namespace ostrevan
