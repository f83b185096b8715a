#pragma once
// The door's own checks of an order, before any gate or broker call: what the order says must be something
// the broker takes and means what the trader meant. Pure functions; any thread. Each returns the refusal text,
// or nothing when the order may go on:
//   "Order refused: side must be BUY or SELL (got \"sell\")"
//   "Order refused: order type must be MARKET or LIMIT (got \"STOP\")"
//   "Order refused: time in force must be DAY or GTC (got \"GTD\")"       (IBKR also takes IOC)
//   "Order refused: quantity must be greater than 0 (got -5000)"
//   "Order refused: a LIMIT order needs a price"
//   "Order refused: price must be greater than 0 (got -1.5)"
//   "Order refused: quantity 1500 is not a multiple of the lot size 1000 for EUR/USD"
//   "Order refused: price 187.123 is not a multiple of the tick 0.01 for AAPL"
//   "Order refused: unknown symbol ZZZZ"

#include <optional>
#include <string>
#include <string_view>

#include <boost/system/result.hpp>

#include "model/order_ticket.hpp"
#include "model/records.hpp"

namespace ostrevan {

// An order as the page (or any other caller of the command) sends it: its texts as received, unchecked.
struct PlaceOrderArgs {
  std::string symbol;
  std::string side;
  std::string order_type;
  double quantity = 0;
  std::optional<double> price;
  std::string tif;
};

// The door's reading of an order into its ticket: side, order type and time in force as the broker takes them
// (`broker_name`: "ibkr" or "dxtrade"), a finite quantity above 0, and for a LIMIT order a finite price above 0.
// A price given with a MARKET order is not looked at and not kept. The ticket names the symbol as given and no
// instrument id or position effect yet (the state tells those). The refusal text otherwise.
boost::system::result<OrderTicket, std::string> read_order_ticket(const PlaceOrderArgs& args,
                                                                  std::string_view broker_name);

// The quantity step of an instrument: its quantity increment, else its lot size; nothing when it gives neither.
std::optional<double> quantity_step(const Instrument& instrument);

// The checks that need the instrument: the quantity a whole number of quantity steps, and a LIMIT price on the
// tick (session/price_tick.hpp). `symbol` names the instrument in the text.
std::optional<std::string> instrument_refusal(const std::string& symbol, const Instrument& instrument,
                                              const OrderTicket& order);

// A computed close quantity brought onto the instrument's quantity step: rounded up to whole steps, never
// beyond `position_size` (the position's absolute size, which a whole close always sends as it stands).
double close_quantity_on_step(double quantity, double position_size, const std::optional<double>& step);

// A close's fraction (finite, above 0) and price where given (finite, above 0).
std::optional<std::string> close_refusal(double fraction, const std::optional<double>& price);

// "Order refused: unknown symbol " + symbol.
std::string unknown_symbol_text(const std::string& symbol);

}  // namespace ostrevan
