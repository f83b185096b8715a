// Tickets for tests: what the door would hand a connector.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "model/order_ticket.hpp"

namespace ostrevan::test {

// A DAY order of `quantity` of `symbol`: a LIMIT order at `price` when priced, a MARKET order otherwise.
inline OrderTicket ticket(std::string symbol, OrderSide side, double quantity,
                          std::optional<double> price = std::nullopt,
                          std::optional<std::string> instrument_id = std::nullopt) {
  OrderTicket t;
  t.symbol = std::move(symbol);
  t.instrument_id = std::move(instrument_id);
  t.side = side;
  t.type = price ? OrderType::limit : OrderType::market;
  t.quantity = quantity;
  t.price = price;
  return t;
}

}  // namespace ostrevan::test
