#include "session/trading_commands.hpp"

#include <algorithm>
#include <cmath>

#include "broker/outbound_pacer.hpp"
#include "diag/diag.hpp"
#include "session/order_gates.hpp"
#include "session/order_validation.hpp"
#include "session/price_tick.hpp"
#include "session/session_text.hpp"
#include "session/trading_rules.hpp"
#include "session/working_orders.hpp"
#include "state/app_state.hpp"

namespace ostrevan {
namespace {

// The first instrument whose symbol is `upper`.
const Instrument* find_instrument(const AppState& state, const std::string& upper) {
  for (const auto& instrument : state.instruments) {
    if (instrument.symbol && *instrument.symbol == upper) return &instrument;
  }
  return nullptr;
}

std::optional<std::string> position_effect_text(const OrderTicket& order) {
  if (!order.position_effect) return std::nullopt;
  return std::string(to_text(*order.position_effect));
}

SymbolInfo symbol_info_from(const Instrument& instrument) {
  return SymbolInfo{instrument.symbol.value_or(std::string{}), instrument.description.value_or(std::string{}),
                    borrow_status(instrument)};
}

// A broker operation's outcome as a command result: the join error as it stands, the broker's text unchanged.
template <class T>
boost::system::result<T, CommandError> passthrough(boost::system::result<BrokerResult<T>, std::string> joined) {
  if (!joined) return CommandError{joined.error()};
  if (!*joined) return CommandError{joined->error().text()};
  return boost::system::result<T, CommandError>(boost::system::in_place_value, std::move(joined->value()));
}

// An order sent to the broker is counted among the working ones from before the call until its answer: a
// refusal (or any early end) releases it, an acceptance leaves it counted until its report arrives.
struct SendTicket {
  SendTicket(WorkingOrders& ledger, WorkingOrders::Ticket t) : orders(ledger), ticket(t) {}
  SendTicket(const SendTicket&) = delete;
  SendTicket& operator=(const SendTicket&) = delete;
  ~SendTicket() { orders.answered(ticket, accepted); }
  WorkingOrders& orders;
  WorkingOrders::Ticket ticket;
  bool accepted = false;
};

// What the gates make of an order on the state as it stands.
struct OrderJudgement {
  std::optional<std::string> account;
  ContractRef contract;  // the contract its working orders are counted on
  ReducingSplit split;
  bool reduces = false;  // every bit of it reduces a position
  std::optional<AccountMetrics> metrics;
  // The first refusal of the size, price and quote gates.
  std::optional<std::string> gate_text;
};

// The order reduces the position of its contract only for the part that the position, less the working
// orders that already close it, still covers; the rest opens and meets the fat-finger limits. `except`: the
// order's own ticket when it is judged again as it leaves the outbound queue.
OrderJudgement judge_order(const AppState& s, ShellState& shell, const GatedOrder& gated, const SafetyConfig& safety,
                           std::optional<WorkingOrders::Ticket> except) {
  const std::optional<std::string>& instrument_id = gated.ticket.instrument_id;
  const std::string side(to_text(gated.ticket.side));
  OrderJudgement j;
  j.account = current_account_id(s);
  j.metrics = s.metrics;
  WorkingOrders& working = shell.working_orders;
  const Position* position = position_for_contract(s, gated.upper_symbol, instrument_id);
  j.contract = ContractRef{gated.upper_symbol, instrument_id};
  if (position != nullptr && position->positionKey && position->positionKey->instrumentId) {
    j.contract.instrument_id = position->positionKey->instrumentId;
  }
  const double q = position != nullptr ? position->quantity.value_or(0.0) : 0.0;
  double cover = 0;
  if (q != 0) cover = working.cover(j.account.value_or(std::string{}), j.contract, side, except).quantity;
  j.split = split_reducing(q, side, gated.ticket.quantity, cover);
  j.reduces = j.split.reducing > 0 && j.split.opening == 0;
  const bool fat_finger = safety.max_order_quantity || safety.max_order_buying_power_percent;
  if (fat_finger && !j.reduces) {
    GatedOrder opening = gated;
    if (j.split.reducing > 0) opening.ticket.quantity = j.split.opening;
    j.gate_text = fat_finger_refusal(safety, s, opening);
    if (j.gate_text && j.split.reducing > 0) {
      *j.gate_text += "; " + quantity_text(j.split.reducing) + " of the " + quantity_text(gated.ticket.quantity) +
                      " reduce the position";
    }
  }
  if (!j.gate_text && !j.reduces) j.gate_text = price_deviation_refusal(safety, s, gated);
  // A priced order needs a live quote, even one that only reduces.
  if (!j.gate_text && gated.ticket.price) {
    const auto quote = s.prices.find(gated.upper_symbol);
    j.gate_text = quote_age_refusal(safety, shell.quote_clock, gated.upper_symbol,
                                    quote == s.prices.end() ? nullptr : &quote->second);
  }
  return j;
}

// The loss lockout, then the size, price and quote gates; an order that only reduces passes the lockout and
// the size and price gates. No slot lock may be held (the lockout may write its file).
std::optional<std::string> gate_refusal(ShellState& shell, EventSink* events, const OrderJudgement& j,
                                        const SafetyConfig& safety) {
  if (!j.reduces) {
    std::optional<double> pnl;
    if (j.metrics) pnl = shell.loss_lockout.day_pnl(j.account, *j.metrics);
    const LossLockoutStatus lockout = shell.loss_lockout.evaluate(j.account, pnl, safety.daily_loss_limit, events);
    if (lockout.locked) return lockout.text;
  }
  return j.gate_text;
}

}  // namespace

TradingCommands::CommandResult<std::shared_ptr<Broker>> TradingCommands::broker() const {
  auto broker = shell_.broker.get();
  if (!broker) return CommandError{"Not connected"};
  return broker;
}

std::optional<std::string> TradingCommands::lookup_instrument_id(const std::string& upper) {
  auto state = shell_.app_state.lock();
  if (!state->has_value()) return std::nullopt;
  return instrument_id_for(**state, upper);
}

TradingCommands::CommandResult<std::optional<Instrument>> TradingCommands::known_instrument(
    const std::shared_ptr<Broker>& b, const std::string& upper) {
  return known_contract(b, upper, std::nullopt);
}

TradingCommands::CommandResult<std::optional<Instrument>> TradingCommands::known_contract(
    const std::shared_ptr<Broker>& b, const std::string& upper, const std::optional<std::string>& instrument_id) {
  const std::string key = instrument_id ? upper + '\x01' + *instrument_id : upper;
  {
    std::lock_guard lock(looked_up_mutex_);
    if (looked_up_for_.lock() != b) {
      looked_up_.clear();
      looked_up_for_ = b;
    }
    const auto it = looked_up_.find(key);
    if (it != looked_up_.end()) return std::optional<Instrument>(it->second);
  }
  auto info = runtime_.run_blocking([b, upper, instrument_id] {
    return instrument_id ? b->get_contract_info(upper, instrument_id) : b->get_instrument_info(upper);
  });
  if (!info) return CommandError{info.error()};
  if (!*info) {
    debug_line("order", "instrument look-up for " + upper + (instrument_id ? " (" + *instrument_id + ")" : "") +
                            " failed: " + info->error().text());
    return std::optional<Instrument>();
  }
  std::lock_guard lock(looked_up_mutex_);
  if (looked_up_for_.lock() == b) looked_up_[key] = info->value();
  return std::optional<Instrument>(std::move(info->value()));
}

TradingCommands::CommandResult<std::string> TradingCommands::place_order(const PlaceOrderArgs& received,
                                                                         std::optional<double> key_press_ms) {
  if (debug_enabled()) {
    debug_line("order", "place_order: symbol=" + received.symbol + " side=" + received.side +
                            " type=" + received.order_type + " qty=" + plain_number(received.quantity) +
                            " price=" + optional_float(received.price) + " tif=" + received.tif);
  }
  // The door: what the order says must be something the broker takes, before anything else is asked. Only
  // what passes becomes a ticket.
  const std::shared_ptr<Broker> connected = shell_.broker.get();
  // Not connected, the settings say which broker the order is for (and "Not connected" follows below).
  std::string broker_name;
  if (connected) {
    broker_name = connected->broker_name();
  } else {
    auto config = shell_.config.lock();
    if (config->has_value() && (*config)->broker.broker_type == BrokerType::ibkr) broker_name = "ibkr";
  }
  auto read = read_order_ticket(received, broker_name);
  if (!read) {
    debug_line("order", "REFUSED: " + read.error());
    return CommandError{read.error()};
  }
  OrderTicket order = std::move(*read);

  SafetyConfig safety;
  {
    auto config = shell_.config.lock();
    if (config->has_value()) safety = (*config)->safety;
  }
  const std::string upper = unicode_upper(order.symbol);
  std::optional<Instrument> instrument;
  {
    auto state = shell_.app_state.lock();
    if (state->has_value()) {
      const AppState& s = **state;
      order.instrument_id = instrument_id_for(s, upper);
      if (const Instrument* known = find_instrument(s, upper)) instrument = *known;
      // What the order is as far as the state tells before any look-up; judged again below, on what the
      // instrument says.
      if (judge_order(s, shell_, GatedOrder{order, upper, std::nullopt, std::nullopt}, SafetyConfig{}, std::nullopt)
              .reduces) {
        order.position_effect = PositionEffect::closing;
      }
    }
  }
  if (debug_enabled()) {
    debug_line("order", "instrument_id=" + optional_text(order.instrument_id) +
                            " position_effect=" + optional_text(position_effect_text(order)));
  }
  auto b = broker();
  if (!b) return b.error();

  // A symbol the broker knows: from its instruments, else from a look-up (kept for the connection).
  if (!instrument) {
    auto looked_up = known_instrument(*b, upper);
    if (!looked_up) return looked_up.error();
    if (!*looked_up) {
      const std::string text = unknown_symbol_text(order.symbol);
      debug_line("order", "REFUSED: " + text);
      return CommandError{text};
    }
    // Only what the state lists goes to the broker as the instrument id: a look-up says what the symbol is,
    // and the connector trades it by symbol as before.
    instrument = std::move(**looked_up);
  }
  if (auto bad = instrument_refusal(upper, *instrument, order)) {
    debug_line("order", "REFUSED: " + *bad);
    return CommandError{*bad};
  }

  GatedOrder gated{order, upper, instrument->multiplier, instrument->currency};
  // An order by symbol trades the symbol's own instrument, which the look-up names: it is judged against
  // that contract's position, not against another contract listed under the same symbol (an option of it).
  if (!gated.ticket.instrument_id) gated.ticket.instrument_id = instrument->id;
  OrderJudgement judged;
  std::optional<SendTicket> in_flight;
  {
    // Without a state the gates still judge: nothing is known, so nothing reduces a position and no value
    // can be reckoned.
    static const AppState no_state;
    auto state = shell_.app_state.lock();
    const AppState& s = state->has_value() ? **state : no_state;
    judged = judge_order(s, shell_, gated, safety, std::nullopt);
    order.position_effect = judged.reduces ? std::optional<PositionEffect>(PositionEffect::closing) : std::nullopt;
    // Counted from here on, under the same hold as the judgement: a second order judged after this one
    // sees it among the working ones.
    in_flight.emplace(shell_.working_orders,
                      shell_.working_orders.begin_send(judged.account.value_or(std::string{}), judged.contract,
                                                       std::string(to_text(order.side)), order.quantity));
  }
  if (auto refused = gate_refusal(shell_, events_, judged, safety)) {
    debug_line("order", "REFUSED: " + *refused);
    return CommandError{*refused};
  }
  // Asked again if the order has to wait in the outbound queue: by the time it leaves, a close may have
  // become working, the position may have changed, the day's loss may have reached the limit.
  OutboundCheck exit_check = [&shell = shell_, events = events_, gated, safety,
                              own = in_flight->ticket]() -> std::optional<std::string> {
    OrderJudgement now;
    {
      auto state = shell.app_state.lock();
      if (!state->has_value()) return std::nullopt;
      now = judge_order(**state, shell, gated, safety, own);
    }
    auto refused = gate_refusal(shell, events, now, safety);
    if (refused) debug_line("order", "REFUSED as it left the queue: " + *refused);
    return refused;
  };
  LatencyTicket latency(shell_.order_latency, key_press_ms);
  auto joined = runtime_.run_blocking([b = *b, order, exit_check] {
    OutboundCheckScope scope(exit_check);
    return b->place_order(order);
  });
  // Only the broker's own answer is logged; "Not connected" and a failed worker end the command before it.
  if (!joined) return CommandError{joined.error()};
  if (!*joined) {
    const std::string text = joined->error().text();
    debug_line("order", "FAILED: " + text);
    return CommandError{text};
  }
  in_flight->accepted = true;
  latency.acknowledged(judged.account.value_or(std::string{}), joined->value());
  debug_line("order", "success: " + joined->value());
  return CommandResult<std::string>(boost::system::in_place_value, std::move(joined->value()));
}

TradingCommands::CommandResult<std::string> TradingCommands::close_symbol_position(const std::string& symbol,
                                                                                   double fraction,
                                                                                   std::optional<double> price,
                                                                                   std::optional<double> key_press_ms) {
  return close_symbol(symbol, fraction, price, nullptr, key_press_ms);
}

TradingCommands::CommandResult<std::string> TradingCommands::close_symbol(const std::string& symbol, double fraction,
                                                                          std::optional<double> price,
                                                                          bool* already_closing,
                                                                          std::optional<double> key_press_ms) {
  if (auto bad = close_refusal(fraction, price)) return CommandError{*bad};
  const std::string upper = unicode_upper(symbol);
  std::string order_symbol;
  std::optional<std::string> instrument_id;
  std::string account;
  CloseSize size;
  std::optional<SendTicket> in_flight;
  std::optional<Instrument> instrument;
  bool whole_shares_only = false;
  std::optional<double> fraction_left;  // what a whole close leaves of a fractional position
  // Where the close's quote is: the symbol's, or for a contract listed under another's symbol its own.
  std::string quote_key;
  bool own_quote_only = false;
  // The position, found and sized under one hold; asked twice: for the checks before the broker is asked at
  // all, and again (the position may have moved meanwhile) once the instrument's lot is known.
  auto size_close = [&](bool count) -> std::optional<CommandError> {
    auto state = shell_.app_state.lock();
    if (!state->has_value()) return CommandError{"Not connected"};
    const AppState& s = **state;
    const CloseTarget target = close_target(s, upper);
    if (target.ambiguous) {
      return CommandError{"Several positions of " + symbol + " hold different contracts: close one from its row"};
    }
    const Position* position = target.position;
    if (position == nullptr) return CommandError{"No position found for " + symbol};
    const double q = position->quantity.value_or(0.0);
    if (q == 0) return CommandError{"Position for " + symbol + " has zero quantity"};
    // The close trades the position's own contract: its symbol (not the code it was named by) and its
    // instrument id, looked up by symbol only when the position names none.
    order_symbol = position->symbol ? unicode_upper(*position->symbol) : upper;
    quote_key = order_symbol;
    own_quote_only = false;
    if (const auto listed = listed_under_name(*position)) {
      quote_key = *listed;
      own_quote_only = true;
    }
    const std::optional<std::string> own_id =
        position->positionKey ? position->positionKey->instrumentId : std::nullopt;
    const ContractRef contract{order_symbol, own_id};
    instrument_id = own_id ? own_id : instrument_id_for(s, order_symbol);
    if (!instrument) {
      if (const Instrument* known = find_instrument(s, order_symbol)) {
        // The symbol's instrument describes this position only when it is this very contract.
        if (!own_id || known->id == own_id) instrument = *known;
      }
    }
    if (!count) return std::nullopt;
    account = current_account_id(s).value_or(std::string{});
    const std::string side = q > 0 ? "SELL" : "BUY";
    const WorkingCover cover = shell_.working_orders.cover(account, contract, side);
    const double left = std::fabs(q) - cover.quantity;
    if (left <= 1e-9 * std::max(1.0, std::fabs(q))) {
      if (already_closing != nullptr) *already_closing = true;
      return CommandError{already_closing_text(std::min(cover.quantity, std::fabs(q)), order_symbol, cover)};
    }
    size = close_size(q > 0 ? left : -left, fraction);
    size.quantity = close_quantity_on_step(size.quantity, left, instrument ? quantity_step(*instrument) : std::nullopt);
    if (whole_shares_only) {
      // TWS holds fractions of a share but takes no fractional order from a client (10243): the whole shares
      // go, the fraction stays for TWS itself.
      const double whole = std::floor(size.quantity + 1e-9);
      const double part = size.quantity - whole;
      if (whole < 1) {
        return CommandError{"Order refused: " + quantity_text(size.quantity) + " " + order_symbol +
                            " is a fraction of a share, which can only be closed in TWS"};
      }
      fraction_left = part > 1e-9 ? std::optional<double>(part) : std::nullopt;
      size.quantity = whole;
    }
    in_flight.emplace(shell_.working_orders,
                      shell_.working_orders.begin_send(account, contract, size.side, size.quantity));
    return std::nullopt;
  };
  if (auto refused = size_close(false)) return *refused;
  auto b = broker();
  if (!b) return b.error();
  whole_shares_only = (*b)->broker_name() == "ibkr";
  if (!instrument) {
    // The position is the broker's own, so a failed look-up refuses nothing: the close goes at cents and
    // without a lot step. The look-up is of the position's own contract; one of another contract says nothing
    // of this one.
    auto looked_up = known_contract(*b, order_symbol, instrument_id);
    if (!looked_up) return looked_up.error();
    if (*looked_up && (!instrument_id || !(*looked_up)->id || (*looked_up)->id == instrument_id)) {
      instrument = std::move(*looked_up);
    }
  }
  if (auto refused = size_close(true)) return *refused;
  // A price computed from the quote goes out at the instrument's tick, and needs a live quote.
  if (price) {
    const double tick = price_tick(instrument ? &*instrument : nullptr);
    price = round_to_tick(*price, tick);
    if (!(*price > 0)) {
      return CommandError{"Order refused: the close price rounds to " + tick_price_text(*price, tick) +
                          " at the tick " + tick_text(tick) + "; a price must be greater than 0"};
    }
  }
  if (price) {
    SafetyConfig safety;
    {
      auto config = shell_.config.lock();
      if (config->has_value()) safety = (*config)->safety;
    }
    std::optional<std::string> stale;
    {
      auto state = shell_.app_state.lock();
      const PriceQuote* quote = nullptr;
      if (state->has_value()) {
        const auto it = (*state)->prices.find(quote_key);
        if (it != (*state)->prices.end()) quote = &it->second;
      }
      // The underlying's quote says nothing of an option's price: without the contract's own, no price of it
      // can be checked.
      if (own_quote_only && quote == nullptr) {
        stale = "Order refused: no quote for " + quote_key +
                " itself, so a price for its close cannot be checked; "
                "close it at market instead";
      } else {
        stale = quote_age_refusal(safety, shell_.quote_clock, quote_key, quote);
      }
    }
    if (stale) return CommandError{*stale};
  }
  OrderTicket order;
  order.symbol = order_symbol;
  order.instrument_id = instrument_id;
  order.side = size.side == "SELL" ? OrderSide::sell : OrderSide::buy;
  order.type = price ? OrderType::limit : OrderType::market;
  order.quantity = size.quantity;
  order.price = price;
  order.time_in_force = TimeInForce::day;
  order.position_effect = PositionEffect::closing;
  // A close that waited in the outbound queue leaves only if it still closes no more than is left.
  OutboundCheck exit_check = [&shell = shell_, order_symbol, instrument_id, account, size,
                              own = in_flight->ticket]() -> std::optional<std::string> {
    auto state = shell.app_state.lock();
    if (!state->has_value()) return std::nullopt;
    const Position* position = position_for_contract(**state, order_symbol, instrument_id);
    const double q = position ? position->quantity.value_or(0.0) : 0.0;
    const ContractRef contract{order_symbol,
                               position && position->positionKey ? position->positionKey->instrumentId : instrument_id};
    const WorkingCover cover = shell.working_orders.cover(account, contract, size.side, own);
    const ReducingSplit split = split_reducing(q, size.side, size.quantity, cover.quantity);
    if (split.opening == 0) return std::nullopt;
    if (split.reducing > 0 && cover.quantity > 0) {
      return already_closing_text(std::min(cover.quantity, std::fabs(q)), order_symbol, cover);
    }
    if (split.reducing > 0) return "Not sent: the position in " + order_symbol + " is now smaller than the close";
    return "Not sent: no position in " + order_symbol + " is left to close";
  };
  LatencyTicket latency(shell_.order_latency, key_press_ms);
  auto joined = runtime_.run_blocking([b = *b, order, exit_check] {
    OutboundCheckScope scope(exit_check);
    return b->place_order(order);
  });
  if (joined && *joined) {
    in_flight->accepted = true;
    latency.acknowledged(account, joined->value());
    if (fraction_left) {
      joined->value() += " \u2014 " + quantity_text(*fraction_left) + " " + order_symbol +
                         " left: a fraction of a share can only be closed in TWS";
    }
  }
  return passthrough(std::move(joined));
}

TradingCommands::CommandResult<std::string> TradingCommands::close_position(const std::string& position_code,
                                                                            const std::string& symbol) {
  if (position_code.empty()) return CommandError{"Order refused: a position code is needed to close a position"};
  if (symbol.empty()) return CommandError{"Order refused: a symbol is needed to close a position"};
  // The code must name a position of the state, and the close must not go out again while working closing
  // orders already cover that position; while in flight it counts, so a close by symbol sees it.
  std::optional<SendTicket> in_flight;
  {
    auto state = shell_.app_state.lock();
    if (!state->has_value()) return CommandError{"Not connected"};
    const AppState& s = **state;
    const std::string upper = unicode_upper(position_code);
    const Position* position = nullptr;
    for (const auto& p : s.positions) {
      if (!p.positionKey || !p.positionKey->positionCode) continue;
      const std::string& code = *p.positionKey->positionCode;
      if (code == position_code || code == upper) {
        position = &p;
        break;
      }
    }
    if (position == nullptr) return CommandError{"No position found for " + position_code};
    const double q = position->quantity.value_or(0.0);
    if (q == 0) return CommandError{"Position for " + position_code + " has zero quantity"};
    const std::string order_symbol = position->symbol ? unicode_upper(*position->symbol) : unicode_upper(symbol);
    const ContractRef contract{order_symbol, position->positionKey->instrumentId};
    const std::string account = current_account_id(s).value_or(std::string{});
    const std::string side = q > 0 ? "SELL" : "BUY";
    const WorkingCover cover = shell_.working_orders.cover(account, contract, side);
    const double left = std::fabs(q) - cover.quantity;
    if (left <= 1e-9 * std::max(1.0, std::fabs(q))) {
      return CommandError{already_closing_text(std::min(cover.quantity, std::fabs(q)), order_symbol, cover)};
    }
    // The broker closes the whole position, whatever already closes part of it: the working close would
    // then open the other way once it fills. Only the rest may go, as a close of the symbol.
    if (cover.quantity > 1e-9 * std::max(1.0, std::fabs(q))) {
      return CommandError{already_closing_text(cover.quantity, order_symbol, cover) + "; close the other " +
                          quantity_text(left) + " with a close of " + order_symbol};
    }
    in_flight.emplace(shell_.working_orders, shell_.working_orders.begin_send(account, contract, side, std::fabs(q)));
  }
  auto b = broker();
  if (!b) return b.error();
  auto joined =
      runtime_.run_blocking([b = *b, position_code, symbol] { return b->close_position(position_code, symbol); });
  if (joined && *joined) in_flight->accepted = true;
  return passthrough(std::move(joined));
}

TradingCommands::CommandResult<std::string> TradingCommands::cancel_order(const std::string& order_chain_id) {
  auto b = broker();
  if (!b) return b.error();
  std::optional<std::string> account;
  {
    auto state = shell_.app_state.lock();
    if (state->has_value()) account = current_account_id(**state);
  }
  if (!account) return CommandError{"No account ID available"};
  return passthrough(runtime_.run_blocking(
      [b = *b, account = *account, order_chain_id] { return b->cancel_order(account, order_chain_id); }));
}

TradingCommands::CommandResult<void> TradingCommands::subscribe_quotes(const std::vector<std::string>& symbols) {
  auto b = broker();
  if (!b) return b.error();
  auto joined = runtime_.run_blocking([b = *b, symbols] { return b->subscribe_quotes(symbols); });
  if (!joined) return CommandError{joined.error()};
  if (!*joined) return CommandError{"Subscribe failed: " + joined->error().text()};
  // TWS streams exactly the symbols last asked for and cancels the others, whose quotes then stop; a DXtrade
  // subscription only adds. The quotes of contracts listed under another's symbol (the options held) stream on
  // their own and go on.
  if ((*b)->broker_name() == "ibkr") {
    std::vector<std::string> kept = symbols;
    {
      auto state = shell_.app_state.lock();
      if (state->has_value()) {
        for (const auto& p : (*state)->positions) {
          if (auto listed = listed_under_name(p)) kept.push_back(std::move(*listed));
        }
      }
    }
    shell_.quote_clock.keep_only(kept);
  }
  return {};
}

TradingCommands::CommandResult<std::optional<SymbolInfo>> TradingCommands::search_symbol(const std::string& query) {
  const std::string upper = unicode_upper(query);
  {
    auto state = shell_.app_state.lock();
    if (state->has_value()) {
      const AppState& s = **state;
      debug_line("search",
                 "looking for '" + upper + "' in " + std::to_string(s.instruments.size()) + " local instruments");
      if (const Instrument* found = find_local_instrument(s, upper)) {
        debug_line("search", "found locally: " + optional_text(found->symbol) +
                                 " additionalFields=" + optional_map(found->additionalFields));
        return std::optional<SymbolInfo>(symbol_info_from(*found));
      }
      debug_line("search", "not found locally, falling back to REST");
    }
  }

  auto b = broker();
  if (!b) return b.error();

  auto suggested = runtime_.run_blocking([b = *b, upper] { return b->search_symbols(upper); });
  if (!suggested) return CommandError{suggested.error()};
  if (!*suggested) {
    debug_line("search", "/api/suggest failed: " + suggested->error().text() + ", trying /api/instruments/info");
  } else if (suggested->value().empty()) {
    debug_line("search", "/api/suggest returned empty for '" + upper + "'");
  } else {
    const SymbolMatch& match = pick_suggestion(suggested->value(), upper);
    debug_line("search", "/api/suggest found: " + optional_text(match.symbol));
    return std::optional<SymbolInfo>(
        SymbolInfo{match.symbol.value_or(std::string{}), match.description.value_or(std::string{}), std::nullopt});
  }

  auto info = runtime_.run_blocking([b = *b, upper] { return b->get_instrument_info(upper); });
  if (!info) return CommandError{info.error()};
  if (!*info) {
    debug_line("search", "REST get_instrument_info failed: " + info->error().text());
    return std::optional<SymbolInfo>();
  }
  const Instrument& instrument = info->value();
  debug_line("search", "REST instruments/info found: " + optional_text(instrument.symbol) +
                           " additionalFields=" + optional_map(instrument.additionalFields));
  return std::optional<SymbolInfo>(symbol_info_from(instrument));
}

}  // namespace ostrevan
