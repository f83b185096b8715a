#include "session/trading_commands.hpp"

#include <algorithm>
#include <cmath>

#include "broker/outbound_pacer.hpp"
#include "diag/diag.hpp"
#include "session/order_gates.hpp"
#include "session/session_text.hpp"
#include "session/trading_rules.hpp"
#include "session/working_orders.hpp"
#include "state/app_state.hpp"

namespace ostrevan {
namespace {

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
  std::optional<double> pnl;
  std::optional<std::string> fat_finger_text;
};

// The order reduces the position of its contract only for the part that the position, less the working
// orders that already close it, still covers; the rest opens and meets the fat-finger limits. `except`: the
// order's own ticket when it is judged again as it leaves the outbound queue.
OrderJudgement judge_order(const AppState& s, WorkingOrders& working, const GatedOrder& gated,
                           const std::optional<std::string>& instrument_id, const SafetyConfig& safety,
                           std::optional<WorkingOrders::Ticket> except) {
  OrderJudgement j;
  j.account = current_account_id(s);
  if (s.metrics) j.pnl = day_pnl(*s.metrics);
  const Position* position = position_for_contract(s, gated.upper_symbol, instrument_id);
  j.contract = ContractRef{gated.upper_symbol, instrument_id};
  if (position != nullptr && position->positionKey && position->positionKey->instrumentId) {
    j.contract.instrument_id = position->positionKey->instrumentId;
  }
  const double q = position != nullptr ? position->quantity.value_or(0.0) : 0.0;
  double cover = 0;
  if (q != 0) cover = working.cover(j.account.value_or(std::string{}), j.contract, gated.side, except).quantity;
  j.split = split_reducing(q, gated.side, gated.quantity, cover);
  j.reduces = j.split.reducing > 0 && j.split.opening == 0;
  const bool fat_finger = safety.max_order_quantity || safety.max_order_buying_power_percent;
  if (fat_finger && !j.reduces) {
    GatedOrder opening = gated;
    if (j.split.reducing > 0) opening.quantity = j.split.opening;
    j.fat_finger_text = fat_finger_refusal(safety, s, opening);
    if (j.fat_finger_text && j.split.reducing > 0) {
      *j.fat_finger_text += "; " + quantity_text(j.split.reducing) + " of the " + quantity_text(gated.quantity) +
                            " reduce the position";
    }
  }
  return j;
}

// The loss lockout, then the fat-finger limits; an order that only reduces passes both. No slot lock may be
// held (the lockout may write its file).
std::optional<std::string> gate_refusal(ShellState& shell, EventSink* events, const OrderJudgement& j,
                                        const SafetyConfig& safety) {
  if (j.reduces) return std::nullopt;
  const LossLockoutStatus lockout = shell.loss_lockout.evaluate(j.account, j.pnl, safety.daily_loss_limit, events);
  if (lockout.locked) return lockout.text;
  return j.fat_finger_text;
}

}  // namespace

TradingCommands::CommandResult<std::shared_ptr<Broker>> TradingCommands::broker() const {
  auto broker = shell_.broker.get();
  if (!broker) return CommandError{"Not connected"};
  return broker;
}

TradingCommands::CommandResult<std::string> TradingCommands::place_order(const PlaceOrderArgs& args) {
  if (debug_enabled()) {
    debug_line("order", "place_order: symbol=" + args.symbol + " side=" + args.side + " type=" + args.order_type +
                            " qty=" + plain_number(args.quantity) + " price=" + optional_float(args.price) +
                            " tif=" + args.tif);
  }
  SafetyConfig safety;
  {
    auto config = shell_.config.lock();
    if (config->has_value()) safety = (*config)->safety;
  }
  GatedOrder gated{unicode_upper(args.symbol), args.side, args.order_type, args.quantity, args.price};
  std::optional<std::string> instrument_id;
  std::optional<std::string> position_effect;
  OrderJudgement judged;
  std::optional<SendTicket> ticket;
  {
    // Without a state the gates still judge: nothing is known, so nothing reduces a position and no value
    // can be reckoned.
    static const AppState no_state;
    auto state = shell_.app_state.lock();
    const AppState& s = state->has_value() ? **state : no_state;
    instrument_id = instrument_id_for(s, gated.upper_symbol);
    judged = judge_order(s, shell_.working_orders, gated, instrument_id, safety, std::nullopt);
    if (judged.reduces) position_effect = "CLOSING";
    // Counted from here on, under the same hold as the judgement: a second order judged after this one
    // sees it among the working ones.
    ticket.emplace(shell_.working_orders,
                   shell_.working_orders.begin_send(judged.account.value_or(std::string{}), judged.contract,
                                                    args.side, args.quantity));
  }
  if (debug_enabled()) {
    debug_line("order", "instrument_id=" + optional_text(instrument_id) +
                            " position_effect=" + optional_text(position_effect));
  }
  auto b = broker();
  if (!b) return b.error();
  // A trader must always be able to get out: an order that only reduces a position passes every gate.
  if (auto refused = gate_refusal(shell_, events_, judged, safety)) {
    debug_line("order", "REFUSED: " + *refused);
    return CommandError{*refused};
  }
  // Asked again if the order has to wait in the outbound queue: by the time it leaves, a close may have
  // become working, the position may have changed, the day's loss may have reached the limit.
  OutboundCheck exit_check = [&shell = shell_, events = events_, gated, instrument_id, safety,
                              own = ticket->ticket]() -> std::optional<std::string> {
    OrderJudgement now;
    {
      auto state = shell.app_state.lock();
      if (!state->has_value()) return std::nullopt;
      now = judge_order(**state, shell.working_orders, gated, instrument_id, safety, own);
    }
    auto refused = gate_refusal(shell, events, now, safety);
    if (refused) debug_line("order", "REFUSED as it left the queue: " + *refused);
    return refused;
  };
  auto joined = runtime_.run_blocking([b = *b, args, position_effect, instrument_id, exit_check] {
    OutboundCheckScope scope(exit_check);
    return b->place_order(args.symbol, args.side, args.order_type, args.quantity, args.price, args.tif,
                          position_effect, instrument_id);
  });
  // Only the broker's own answer is logged; "Not connected" and a failed worker end the command before it.
  if (!joined) return CommandError{joined.error()};
  if (!*joined) {
    const std::string text = joined->error().text();
    debug_line("order", "FAILED: " + text);
    return CommandError{text};
  }
  ticket->accepted = true;
  debug_line("order", "success: " + joined->value());
  return CommandResult<std::string>(boost::system::in_place_value, std::move(joined->value()));
}

TradingCommands::CommandResult<std::string> TradingCommands::close_symbol_position(const std::string& symbol, double fraction,
                                                                  std::optional<double> price) {
  const std::string upper = unicode_upper(symbol);
  std::string order_symbol;
  std::optional<std::string> instrument_id;
  std::string account;
  CloseSize size;
  std::optional<SendTicket> ticket;
  {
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
    instrument_id = position->positionKey ? position->positionKey->instrumentId : std::nullopt;
    const ContractRef contract{order_symbol, instrument_id};
    if (!instrument_id) instrument_id = instrument_id_for(s, order_symbol);
    account = current_account_id(s).value_or(std::string{});
    const std::string side = q > 0 ? "SELL" : "BUY";
    const WorkingCover cover = shell_.working_orders.cover(account, contract, side);
    const double left = std::fabs(q) - cover.quantity;
    if (left <= 1e-9 * std::max(1.0, std::fabs(q))) {
      return CommandError{already_closing_text(std::min(cover.quantity, std::fabs(q)), order_symbol, cover)};
    }
    size = close_size(q > 0 ? left : -left, fraction);
    ticket.emplace(shell_.working_orders, shell_.working_orders.begin_send(account, contract, size.side, size.quantity));
  }
  auto b = broker();
  if (!b) return b.error();
  const std::string order_type = price ? "LIMIT" : "MARKET";
  // A close that waited in the outbound queue leaves only if it still closes no more than is left.
  OutboundCheck exit_check = [&shell = shell_, order_symbol, instrument_id, account, size,
                              own = ticket->ticket]() -> std::optional<std::string> {
    auto state = shell.app_state.lock();
    if (!state->has_value()) return std::nullopt;
    const Position* position = position_for_contract(**state, order_symbol, instrument_id);
    const double q = position ? position->quantity.value_or(0.0) : 0.0;
    const ContractRef contract{order_symbol, position && position->positionKey ? position->positionKey->instrumentId
                                                                                : instrument_id};
    const WorkingCover cover = shell.working_orders.cover(account, contract, size.side, own);
    const ReducingSplit split = split_reducing(q, size.side, size.quantity, cover.quantity);
    if (split.opening == 0) return std::nullopt;
    if (split.reducing > 0 && cover.quantity > 0) {
      return already_closing_text(std::min(cover.quantity, std::fabs(q)), order_symbol, cover);
    }
    if (split.reducing > 0) return "Not sent: the position in " + order_symbol + " is now smaller than the close";
    return "Not sent: no position in " + order_symbol + " is left to close";
  };
  auto joined = runtime_.run_blocking([b = *b, order_symbol, size, order_type, price, instrument_id, exit_check] {
    OutboundCheckScope scope(exit_check);
    return b->place_order(order_symbol, size.side, order_type, size.quantity, price, "DAY", std::string("CLOSING"),
                          instrument_id);
  });
  if (joined && *joined) ticket->accepted = true;
  return passthrough(std::move(joined));
}

TradingCommands::CommandResult<std::string> TradingCommands::close_position(const std::string& position_code,
                                                           const std::string& symbol) {
  auto b = broker();
  if (!b) return b.error();
  return passthrough(
      runtime_.run_blocking([b = *b, position_code, symbol] { return b->close_position(position_code, symbol); }));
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
  return {};
}

TradingCommands::CommandResult<std::optional<SymbolInfo>> TradingCommands::search_symbol(const std::string& query) {
  const std::string upper = unicode_upper(query);
  {
    auto state = shell_.app_state.lock();
    if (state->has_value()) {
      const AppState& s = **state;
      debug_line("search", "looking for '" + upper + "' in " + std::to_string(s.instruments.size()) +
                               " local instruments");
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
    return std::optional<SymbolInfo>(SymbolInfo{match.symbol.value_or(std::string{}),
                                                match.description.value_or(std::string{}), std::nullopt});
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
