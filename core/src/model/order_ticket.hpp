#pragma once
// OrderTicket: one order as the shell sends it, described once. The door makes it from the page's arguments
// once they passed its checks (gui/src/session/order_validation.hpp), and a close from the position it closes;
// the gates judge it, the outbound queue lists it while it waits, and each connector sends it as its
// platform's request. The closed sets are enums whose texts are the records' and the platforms' words.
// Plain copyable value; the functions are pure and safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrevan {

enum class OrderSide : std::uint8_t { buy, sell };
enum class OrderType : std::uint8_t { market, limit };
enum class TimeInForce : std::uint8_t { day, gtc, ioc };
enum class PositionEffect : std::uint8_t { opening, closing };

struct OrderTicket {
  std::string symbol;                        // as the trader named it
  std::optional<std::string> instrument_id;  // the broker's id of the contract, where the state names one
  OrderSide side = OrderSide::buy;
  OrderType type = OrderType::market;
  double quantity = 0;          // above 0: the side says which way
  std::optional<double> price;  // the limit price of a LIMIT order; a MARKET order carries none
  TimeInForce time_in_force = TimeInForce::day;
  std::optional<PositionEffect> position_effect;  // CLOSING for an order that only reduces a position
  bool operator==(const OrderTicket&) const = default;
};

// "BUY", "SELL"; "MARKET", "LIMIT"; "DAY", "GTC", "IOC"; "OPENING", "CLOSING".
std::string_view to_text(OrderSide side) noexcept;
std::string_view to_text(OrderType type) noexcept;
std::string_view to_text(TimeInForce tif) noexcept;
std::string_view to_text(PositionEffect effect) noexcept;

// The value whose text is exactly `text` (case matters); nothing for any other text.
std::optional<OrderSide> order_side_from(std::string_view text) noexcept;
std::optional<OrderType> order_type_from(std::string_view text) noexcept;
std::optional<TimeInForce> time_in_force_from(std::string_view text) noexcept;

}  // namespace ostrevan
