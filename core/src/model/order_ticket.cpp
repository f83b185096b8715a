/*
 * Turns the order enums into their words and back through one table per enum, indexed by the
 * enumerator's value, so both directions agree because they read the same table.
 */
#include "model/order_ticket.hpp"

#include <array>
#include <cstddef>

namespace ostrevan {
namespace {

// Each table must list its words in the order of the enumerators in the header, which count from
// 0: OrderSide::sell is 1 and side_texts[1] is "SELL".
constexpr std::array<std::string_view, 2> side_texts{"BUY", "SELL"};
constexpr std::array<std::string_view, 2> type_texts{"MARKET", "LIMIT"};
constexpr std::array<std::string_view, 3> tif_texts{"DAY", "GTC", "IOC"};
constexpr std::array<std::string_view, 2> effect_texts{"OPENING", "CLOSING"};

template <class Enum, std::size_t N>
std::optional<Enum> from_text(const std::array<std::string_view, N>& texts, std::string_view text) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == text) return static_cast<Enum>(i);
  }
  return std::nullopt;
}

}  // namespace

// There is no range check in these lookups, so the value must be a declared enumerator.
std::string_view to_text(OrderSide side) noexcept { return side_texts[static_cast<std::size_t>(side)]; }
std::string_view to_text(OrderType type) noexcept { return type_texts[static_cast<std::size_t>(type)]; }
std::string_view to_text(TimeInForce tif) noexcept { return tif_texts[static_cast<std::size_t>(tif)]; }
std::string_view to_text(PositionEffect effect) noexcept { return effect_texts[static_cast<std::size_t>(effect)]; }

std::optional<OrderSide> order_side_from(std::string_view text) noexcept {
  return from_text<OrderSide>(side_texts, text);
}
std::optional<OrderType> order_type_from(std::string_view text) noexcept {
  return from_text<OrderType>(type_texts, text);
}
std::optional<TimeInForce> time_in_force_from(std::string_view text) noexcept {
  return from_text<TimeInForce>(tif_texts, text);
}

}  // namespace ostrevan
