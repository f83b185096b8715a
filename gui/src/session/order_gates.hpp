#pragma once
// The order gates' rules: whether an order only reduces a position, what an order is worth, the fat-finger
// limits and the daily loss figure. Pure functions on plain records and the `safety` settings; any thread.
//
// Refusal texts name the setting that refused, in the settings file's words:
//   "Order refused: quantity 5,000 is above the maximum of 1,000 (safety.max_order_quantity)"
//   "Order refused: value $52,000.00 is above the limit of $40,000.00 (25% of buying power $160,000.00)
//    (safety.max_order_buying_power_percent)"
// A value that cannot be known (no price, no buying power) is refused with a text saying what is missing.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "model/records.hpp"

namespace ostrevan {

// The order as the gates see it. `upper_symbol` is already upper-cased.
struct GatedOrder {
  std::string upper_symbol;
  std::string side;        // "BUY" or "SELL"
  std::string order_type;  // "LIMIT", "MARKET", ...
  double quantity = 0;
  std::optional<double> price;
};

// True when the order only reduces the symbol's first position: it is on the other side of the position
// and no larger than it. A larger order turns the position round and opens the rest, so it is not closing.
bool reduces_position(const AppState& state, const GatedOrder& order);

// The price the order's value is reckoned at: a priced order's own price (positive), otherwise the quote's
// ask for a buy and bid for a sell, else its last price. Nothing when none of them is known and positive.
std::optional<double> reference_price(const AppState& state, const GatedOrder& order);

// The first fat-finger refusal of the order, or nothing when both limits pass (or are off). Orders that only
// reduce a position are never refused here; the caller decides that before asking.
std::optional<std::string> fat_finger_refusal(const SafetyConfig& safety, const AppState& state,
                                              const GatedOrder& order);

// The account's profit and loss for the day: the broker's own day figure (`dayNetPl`) when it gives one,
// otherwise the day's realised plus the open P&L (an absent one counted as 0). Nothing when the metrics give
// none of the three.
std::optional<double> day_pnl(const AccountMetrics& metrics);

// Amounts with thousands separators and two decimals, "$" before them for a US-dollar (or unnamed) currency,
// the currency code after them otherwise: "$52,000.00", "-512.30 EUR". Independent of the process locale.
std::string money_text(double amount, const std::optional<std::string>& currency);

// An amount with thousands separators and two decimals, no currency: "-5,120.30".
std::string amount_text(double amount);

// A quantity with thousands separators and no needless decimals: "5,000", "0.5", "1,250.25".
std::string quantity_text(double quantity);

}  // namespace ostrevan
