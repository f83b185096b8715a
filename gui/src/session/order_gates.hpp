#pragma once
// The order gates' rules: whether an order only reduces a position, what an order is worth, the fat-finger
// limits and the daily loss figure. Pure functions on plain records and the `safety` settings; any thread.
//
// Refusal texts name the setting that refused, in the settings file's words:
//   "Order refused: quantity 5,000 is above the maximum of 1,000 (safety.max_order_quantity)"
//   "Order refused: value $52,000.00 is above the limit of $40,000.00 (25% of buying power $160,000.00)
//    (safety.max_order_buying_power_percent)"
//   "Order refused: price 1.87 is 99.00% from the bid 187.00 for AAPL, above the limit of 10%
//    (safety.max_price_deviation_percent)"
// A value that cannot be known (no price, no buying power) is refused with a text saying what is missing.

#include <optional>
#include <string>
#include <string_view>

#include "config/config.hpp"
#include "model/order_ticket.hpp"
#include "model/records.hpp"

namespace ostrevan {

// The order as the gates see it: its ticket, with the symbol upper-cased as the state's positions and quotes
// are keyed, and what the instrument says where the state knows it: the contract's multiplier and the currency
// it is priced in.
struct GatedOrder {
  OrderTicket ticket;
  std::string upper_symbol;
  std::optional<double> multiplier;
  std::optional<std::string> currency;
};

// True when the order only reduces the symbol's first position: it is on the other side of the position
// and no larger than it. A larger order turns the position round and opens the rest, so it is not closing.
bool reduces_position(const AppState& state, const GatedOrder& order);

// The side of the market an order trades against: the quote's ask for a buy and bid for a sell, else its
// last price. Nothing when none of them is known and positive.
std::optional<double> market_price(const AppState& state, const GatedOrder& order);

// The price the order's value is reckoned at: the larger of a priced order's own price and the market price
// above (a sell priced far below the market fills at the bid, and is worth that); a market order (or one
// without a price) at the market price alone. Nothing when neither is known and positive.
std::optional<double> reference_price(const AppState& state, const GatedOrder& order);

// The first fat-finger refusal of the order, or nothing when both limits pass (or are off). Orders that only
// reduce a position are never refused here; the caller decides that before asking.
std::optional<std::string> fat_finger_refusal(const SafetyConfig& safety, const AppState& state,
                                              const GatedOrder& order);

// The deviation gate: a LIMIT order whose price is further than `max_price_deviation_percent` from the
// market price above is refused, as is one that cannot be checked for want of a quote. Nothing when the gate
// is off, the order is not a priced LIMIT order, or the price is within the limit.
std::optional<std::string> price_deviation_refusal(const SafetyConfig& safety, const AppState& state,
                                                   const GatedOrder& order);

// The account's profit and loss for the day, the day's own: the broker's day figure (`dayNetPl`) when it
// gives one; otherwise the day's realised P&L plus the open P&L's part of the day: the broker's `dayOpenPl`
// where given, else the change of `openPl` since `open_pl_at_day_start` (the open P&L at the day's first
// figures; `openPl` runs since each position's entry, so a position held from an earlier day must not bring
// its older loss). Absent parts count as 0. Nothing when the metrics give no figure of the day.
std::optional<double> day_pnl(const AccountMetrics& metrics, std::optional<double> open_pl_at_day_start);

// Amounts with thousands separators and two decimals, "$" before them for a US-dollar (or unnamed) currency,
// the currency code after them otherwise: "$52,000.00", "-512.30 EUR". Independent of the process locale.
std::string money_text(double amount, const std::optional<std::string>& currency);

// An amount with thousands separators and two decimals, no currency: "-5,120.30".
std::string amount_text(double amount);

// A quantity with thousands separators and no needless decimals: "5,000", "0.5", "1,250.25".
std::string quantity_text(double quantity);

}  // namespace ostrevan
