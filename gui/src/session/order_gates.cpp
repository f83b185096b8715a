/*
 * Each gate reads the state and returns a refusal text when the order must stop, or nothing when
 * it may pass. Both gates take their market price from market_price, which picks the quote's side
 * the order trades against and falls back to the last price; fat_finger_refusal reaches it through
 * reference_price. A limit that is not configured switches its check off, while an input missing
 * for a configured one refuses the order. The text functions at the end format the numbers in the
 * refusals and share the rounding and comma helpers at the top.
 */
#include "session/order_gates.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ostrevan {
namespace {

// `digits` (an optional '-', digits, optionally a fraction) with a comma between each group of three
// integer digits.
std::string grouped(std::string digits) {
  const std::size_t start = !digits.empty() && digits[0] == '-' ? 1 : 0;
  std::size_t end = digits.find('.');
  if (end == std::string::npos) end = digits.size();
  // Walks left from the decimal point (or the end), so an insertion never shifts the positions
  // still to come. The bound counts from after the sign: "-5120.30" has start 1 and end 5, so one
  // comma goes in at 2 and gives "-5,120.30", while "-512.30" gets none.
  for (std::size_t i = end; i > start + 3; i -= 3) digits.insert(i - 3, 1, ',');
  return digits;
}

std::string fixed_text(double value, int decimals) {
  char buffer[400];
  // to_chars ignores the locale, so the point is always the '.' that grouped and quantity_text
  // search for. The largest double has 309 integer digits, which fits the buffer with the 2 or 8
  // decimals used here.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  if (r.ec != std::errc{}) return "?";
  return std::string(buffer, r.ptr);
}

// An absent, NaN, infinite, zero or negative value counts as unknown.
bool positive(const std::optional<double>& v) { return v && std::isfinite(*v) && *v > 0; }

// The pointer goes into state.prices, so it holds only while that entry stays in place.
const PriceQuote* quote_of(const AppState& state, const std::string& upper_symbol) {
  const auto it = state.prices.find(upper_symbol);
  return it == state.prices.end() ? nullptr : &it->second;
}

std::optional<std::string> account_currency(const AppState& state) {
  if (!state.current_account) return std::nullopt;
  return state.current_account->currency;
}

}  // namespace

bool reduces_position(const AppState& state, const GatedOrder& order) {
  for (const auto& position : state.positions) {
    if (!position.symbol || *position.symbol != order.upper_symbol) continue;
    if (!position.quantity) return false;
    const double q = *position.quantity;
    const bool other_side =
        (q > 0 && order.ticket.side == OrderSide::sell) || (q < 0 && order.ticket.side == OrderSide::buy);
    // A holding of -100 is reduced by a buy of up to 100; a buy of 101 would end long 1 and gives
    // false. A position of 0 has no other side.
    return other_side && order.ticket.quantity <= std::fabs(q);
  }
  return false;
}

std::optional<double> market_price(const AppState& state, const GatedOrder& order) {
  const PriceQuote* quote = quote_of(state, order.upper_symbol);
  if (quote == nullptr) return std::nullopt;
  const std::optional<double>& side_price = order.ticket.side == OrderSide::buy ? quote->ask : quote->bid;
  if (positive(side_price)) return side_price;
  if (positive(quote->last)) return quote->last;
  return std::nullopt;
}

std::optional<double> reference_price(const AppState& state, const GatedOrder& order) {
  const auto market = market_price(state, order);
  // A sell limit of 1 with a bid of 40 is reckoned at 40, so a low price cannot make a large order
  // look small. Without a usable quote the order's own price stands.
  if (order.ticket.type != OrderType::market && positive(order.ticket.price))
    return market ? std::max(*order.ticket.price, *market) : *order.ticket.price;
  return market;
}

std::optional<std::string> price_deviation_refusal(const SafetyConfig& safety, const AppState& state,
                                                   const GatedOrder& order) {
  if (!safety.max_price_deviation_percent || order.ticket.type != OrderType::limit || !positive(order.ticket.price)) {
    return std::nullopt;
  }
  const double limit = *safety.max_price_deviation_percent;
  constexpr std::string_view setting = " (safety.max_price_deviation_percent)";
  const auto market = market_price(state, order);
  if (!market) {
    return "Order refused: the price cannot be checked without a quote for " + order.upper_symbol +
           std::string(setting);
  }
  // The market price is the base: 1.87 against 187 is 185.13 / 187 * 100 = 99%. market_price
  // returns only positive values, so this never divides by zero.
  const double deviation = std::fabs(*order.ticket.price - *market) / *market * 100.0;
  // A billionth of slack: a price exactly at the limit passes whatever the float representation makes of it.
  if (deviation <= limit * (1 + 1e-9)) return std::nullopt;
  // Not null here, since market_price found a price in this quote. The side test is repeated to
  // name the price that was really used.
  const PriceQuote* quote = quote_of(state, order.upper_symbol);
  const std::optional<double>& side_price = order.ticket.side == OrderSide::buy ? quote->ask : quote->bid;
  const char* side_name = positive(side_price) ? (order.ticket.side == OrderSide::buy ? "ask" : "bid") : "last price";
  return "Order refused: price " + quantity_text(*order.ticket.price) + " is " + fixed_text(deviation, 2) +
         "% from the " + side_name + " " + quantity_text(*market) + " for " + order.upper_symbol +
         ", above the limit of " + quantity_text(limit) + "%" + std::string(setting);
}

std::optional<std::string> fat_finger_refusal(const SafetyConfig& safety, const AppState& state,
                                              const GatedOrder& order) {
  if (safety.max_order_quantity && order.ticket.quantity > *safety.max_order_quantity) {
    return "Order refused: quantity " + quantity_text(order.ticket.quantity) + " is above the maximum of " +
           quantity_text(*safety.max_order_quantity) + " (safety.max_order_quantity)";
  }
  if (!safety.max_order_buying_power_percent) return std::nullopt;
  const double percent = *safety.max_order_buying_power_percent;
  constexpr std::string_view setting = " (safety.max_order_buying_power_percent)";
  const auto price = reference_price(state, order);
  if (!price) {
    return "Order refused: the value of the order cannot be known without a price for " + order.upper_symbol +
           std::string(setting);
  }
  const std::optional<double> buying_power = state.metrics ? state.metrics->stockBuyingPower : std::nullopt;
  if (!buying_power || !std::isfinite(*buying_power)) {
    return "Order refused: the value of the order cannot be checked without the account's buying power" +
           std::string(setting);
  }
  // An unknown multiplier counts as 1. Two contracts at 5 with a multiplier of 100 are worth
  // 1,000.
  const double multiplier = positive(order.multiplier) ? *order.multiplier : 1.0;
  const double value = order.ticket.quantity * *price * multiplier;
  const double limit = *buying_power * percent / 100.0;
  if (value <= limit) return std::nullopt;
  const auto currency = account_currency(state);
  // Without exchange rates a price in another currency is compared as it stands; the text says so.
  const bool foreign =
      order.currency && !order.currency->empty() && currency && !currency->empty() && *order.currency != *currency;
  const std::string unconverted = foreign ? "; " + *order.currency + " not converted to " + *currency : "";
  return "Order refused: value " + money_text(value, foreign ? order.currency : currency) + " is above the limit of " +
         money_text(limit, currency) + " (" + quantity_text(percent) + "% of buying power " +
         money_text(*buying_power, currency) + unconverted + ")" + std::string(setting);
}

std::optional<double> day_pnl(const AccountMetrics& metrics, std::optional<double> open_pl_at_day_start) {
  if (metrics.dayNetPl) return metrics.dayNetPl;
  if (metrics.dayOpenPl) return metrics.dayClosedPl.value_or(0.0) + *metrics.dayOpenPl;
  if (!metrics.dayClosedPl && !metrics.openPl) return std::nullopt;
  double open_change = 0;
  // Without a figure from the day's start the change is 0. With openPl at -300, -500 at the start
  // and 50 realised, the day's figure is 50 + 200 = 250.
  if (metrics.openPl) open_change = *metrics.openPl - open_pl_at_day_start.value_or(*metrics.openPl);
  return metrics.dayClosedPl.value_or(0.0) + open_change;
}

std::string money_text(double amount, const std::optional<std::string>& currency) {
  const bool dollars = !currency || currency->empty() || *currency == "USD";
  std::string digits = grouped(fixed_text(std::fabs(amount), 2));
  // A loss that rounds to zero cents is shown as nothing lost.
  const bool negative = amount < 0 && digits != "0.00";
  if (dollars) return (negative ? "-$" : "$") + digits;
  return (negative ? "-" : "") + digits + " " + *currency;
}

std::string amount_text(double amount) {
  std::string digits = grouped(fixed_text(std::fabs(amount), 2));
  return (amount < 0 && digits != "0.00" ? "-" : "") + digits;
}

std::string quantity_text(double quantity) {
  std::string text = fixed_text(quantity, 8);
  // The zeros stop at the point, so "5000.00000000" becomes "5000." and then "5000". Text without
  // a point, such as "inf", is left as it is.
  if (text.find('.') != std::string::npos) {
    while (text.back() == '0') text.pop_back();
    if (text.back() == '.') text.pop_back();
  }
  // A tiny negative such as -0.000000001 rounds to "-0.00000000" and is trimmed to "-0".
  if (text == "-0") text = "0";
  return grouped(std::move(text));
}

}  // namespace ostrevan
