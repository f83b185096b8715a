#pragma once
// Prices at an instrument's tick: the tick an instrument trades at, rounding a computed price to it, telling
// whether a typed price sits on it, and writing a price with the tick's decimals. Pure functions; any thread.
//
// The tick is the instrument's price increment where it gives one, else 10^-precision where it gives its
// price decimals, else one cent (also without an instrument). Float representation is allowed for: a price
// counts as on the tick when it is within a millionth of a tick of a whole number of ticks.

#include <optional>
#include <string>

#include "model/records.hpp"

namespace ostrevan {

inline constexpr double kCentTick = 0.01;

// The instrument's tick (always > 0).
double price_tick(const Instrument* instrument);

// The number of decimals that write `tick` exactly (0.01 → 2, 0.0001 → 4, 0.25 → 2, 5 → 0); at most 10.
int tick_decimals(double tick);

// `price` rounded to a whole number of ticks, half up (away from zero at the half), written back with the
// tick's decimals so 1234 ticks of 0.0001 are 0.1234 and not 0.12340000000000001.
double round_to_tick(double price, double tick);

// True when `price` is a whole number of ticks (within a millionth of a tick, however large the price).
bool on_tick(double price, double tick);

// `value` with the tick's decimals, at least two: "187.12", "0.1234".
std::string tick_price_text(double value, double tick);

// The tick itself as text: "0.01", "0.0001", "0.25".
std::string tick_text(double tick);

}  // namespace ostrevan
