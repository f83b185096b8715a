#include "session/order_validation.hpp"

#include <algorithm>
#include <cmath>

#include "session/price_tick.hpp"
#include "session/session_text.hpp"
#include "util/number_text.hpp"

namespace ostrevan {
namespace {

constexpr const char* refused = "Order refused: ";

std::string got(std::string_view text) { return " (got " + quoted_text(text) + ")"; }

// A number as a refusal shows it: plain digits, unless they run long (1e-300), then the short form.
std::string shown_number(double value) {
  std::string plain = plain_number(value);
  return plain.size() <= 24 ? plain : shortest_text(value);
}

// Finite and above 0, else the refusal naming `what`.
std::optional<std::string> positive_refusal(const char* what, double value) {
  if (!std::isfinite(value))
    return std::string(refused) + what + " must be a finite number (got " + shown_number(value) + ")";
  if (value <= 0) return std::string(refused) + what + " must be greater than 0 (got " + shown_number(value) + ")";
  return std::nullopt;
}

// At least one whole step, within a millionth of a step (binary noise, never a real remainder).
bool whole_steps(double quantity, double step) {
  const double n = quantity / step;
  const double whole = std::round(n);
  // Needing at least one step stops a tiny quantity, which rounds to 0 steps, from counting as a
  // multiple.
  return whole >= 1 && std::fabs(n - whole) <= 1e-6;
}

// Side, order type, time in force (as `broker_name` takes them), a finite quantity above 0, and for a LIMIT
// order a finite price above 0. A price given with a MARKET order is not looked at: the ticket drops it.
std::optional<std::string> order_form_refusal(std::string_view side, std::string_view order_type, std::string_view tif,
                                              double quantity, const std::optional<double>& price,
                                              std::string_view broker_name) {
  // The comparison is exact, so lower-case text is refused, not converted.
  if (side != "BUY" && side != "SELL") return std::string(refused) + "side must be BUY or SELL" + got(side);
  if (order_type != "MARKET" && order_type != "LIMIT") {
    return std::string(refused) + "order type must be MARKET or LIMIT" + got(order_type);
  }
  // TWS takes immediate-or-cancel; the DXtrade connector sends no expiry, so only the two the page offers.
  const bool ibkr = broker_name == "ibkr";
  if (tif != "DAY" && tif != "GTC" && !(ibkr && tif == "IOC")) {
    return std::string(refused) + "time in force must be " + (ibkr ? "DAY, GTC or IOC" : "DAY or GTC") + got(tif);
  }
  if (auto bad = positive_refusal("quantity", quantity)) return bad;
  if (order_type == "LIMIT") {
    if (!price) return std::string(refused) + "a LIMIT order needs a price";
    if (auto bad = positive_refusal("price", *price)) return bad;
  }
  return std::nullopt;
}

}  // namespace

boost::system::result<OrderTicket, std::string> read_order_ticket(const PlaceOrderArgs& args,
                                                                  std::string_view broker_name) {
  if (auto bad = order_form_refusal(args.side, args.order_type, args.tif, args.quantity, args.price, broker_name)) {
    return boost::system::result<OrderTicket, std::string>(boost::system::in_place_error, std::move(*bad));
  }
  OrderTicket order;
  order.symbol = args.symbol;
  order.side = *order_side_from(args.side);
  order.type = *order_type_from(args.order_type);
  order.quantity = args.quantity;
  if (order.type == OrderType::limit) order.price = args.price;  // a market order carries no price
  order.time_in_force = *time_in_force_from(args.tif);
  return order;
}

std::optional<double> quantity_step(const Instrument& instrument) {
  // An increment that is zero, negative or not finite is passed over like an absent one, so the
  // lot size still gets its turn.
  for (const auto& step : {instrument.quantityIncrement, instrument.lotSize}) {
    if (step && std::isfinite(*step) && *step > 0) return step;
  }
  return std::nullopt;
}

std::optional<std::string> instrument_refusal(const std::string& symbol, const Instrument& instrument,
                                              const OrderTicket& order) {
  if (const auto step = quantity_step(instrument); step && !whole_steps(order.quantity, *step)) {
    return std::string(refused) + "quantity " + shown_number(order.quantity) + " is not a multiple of the lot size " +
           plain_number(*step) + " for " + symbol;
  }
  if (order.type == OrderType::limit && order.price) {
    const double tick = price_tick(&instrument);
    if (!on_tick(*order.price, tick)) {
      return std::string(refused) + "price " + shown_number(*order.price) + " is not a multiple of the tick " +
             tick_text(tick) + " for " + symbol;
    }
  }
  return std::nullopt;
}

double close_quantity_on_step(double quantity, double position_size, const std::optional<double>& step) {
  if (!step || quantity >= position_size) return quantity;
  const double n = quantity / *step;
  // The slack keeps a quotient a hair above a whole number from being rounded up a full step. 250
  // on a step of 100 is 2.5 steps, which becomes 3, so 300.
  const double steps = std::ceil(n - 1e-9 * std::max(1.0, n));
  const double on_step = round_to_tick(std::max(1.0, steps) * *step, *step);
  // Closing 225 of a position of 250 on a step of 100 rounds up to 300, so the whole 250 is
  // returned, though it is off the step.
  return on_step < position_size ? on_step : position_size;
}

std::optional<std::string> close_refusal(double fraction, const std::optional<double>& price) {
  if (auto bad = positive_refusal("fraction", fraction)) return bad;
  if (price) return positive_refusal("price", *price);
  return std::nullopt;
}

std::string unknown_symbol_text(const std::string& symbol) { return std::string(refused) + "unknown symbol " + symbol; }

}  // namespace ostrevan
