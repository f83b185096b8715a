#include "session/trading_commands.hpp"

#include "diag/diag.hpp"
#include "session/order_gates.hpp"
#include "session/session_text.hpp"
#include "session/trading_rules.hpp"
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
  const bool fat_finger = safety.max_order_quantity || safety.max_order_buying_power_percent;
  GatedOrder gated{unicode_upper(args.symbol), args.side, args.order_type, args.quantity, args.price};
  std::optional<std::string> instrument_id;
  std::optional<std::string> position_effect;
  std::optional<std::string> account;
  std::optional<double> pnl;
  bool reduces = false;
  std::optional<std::string> fat_finger_text;
  {
    // Without a state the gates still judge: nothing is known, so nothing reduces a position and no value
    // can be reckoned.
    static const AppState no_state;
    auto state = shell_.app_state.lock();
    const AppState& s = state->has_value() ? **state : no_state;
    instrument_id = instrument_id_for(s, gated.upper_symbol);
    position_effect = position_effect_for(s, gated.upper_symbol, args.side);
    account = current_account_id(s);
    if (s.metrics) pnl = day_pnl(*s.metrics);
    reduces = reduces_position(s, gated);
    if (fat_finger && !reduces) fat_finger_text = fat_finger_refusal(safety, s, gated);
  }
  if (debug_enabled()) {
    debug_line("order", "instrument_id=" + optional_text(instrument_id) +
                            " position_effect=" + optional_text(position_effect));
  }
  auto b = broker();
  if (!b) return b.error();
  // A trader must always be able to get out: an order that only reduces a position passes every gate.
  if (!reduces) {
    const LossLockoutStatus lockout = shell_.loss_lockout.evaluate(account, pnl, safety.daily_loss_limit, events_);
    if (lockout.locked) {
      debug_line("order", "REFUSED: " + lockout.text);
      return CommandError{lockout.text};
    }
    if (fat_finger_text) {
      debug_line("order", "REFUSED: " + *fat_finger_text);
      return CommandError{*fat_finger_text};
    }
  }
  auto joined = runtime_.run_blocking([b = *b, args, position_effect, instrument_id] {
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
  debug_line("order", "success: " + joined->value());
  return CommandResult<std::string>(boost::system::in_place_value, std::move(joined->value()));
}

TradingCommands::CommandResult<std::string> TradingCommands::close_symbol_position(const std::string& symbol, double fraction,
                                                                  std::optional<double> price) {
  const std::string upper = unicode_upper(symbol);
  double q = 0;
  {
    auto state = shell_.app_state.lock();
    if (!state->has_value()) return CommandError{"Not connected"};
    const Position* position = position_to_close(**state, upper);
    if (position == nullptr) return CommandError{"No position found for " + symbol};
    q = position->quantity.value_or(0.0);
    if (q == 0) return CommandError{"Position for " + symbol + " has zero quantity"};
  }
  auto b = broker();
  if (!b) return b.error();
  const auto instrument_id = lookup_instrument_id(upper);
  const CloseSize size = close_size(q, fraction);
  const std::string order_type = price ? "LIMIT" : "MARKET";
  return passthrough(runtime_.run_blocking([b = *b, upper, size, order_type, price, instrument_id] {
    return b->place_order(upper, size.side, order_type, size.quantity, price, "DAY", std::string("CLOSING"),
                          instrument_id);
  }));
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
