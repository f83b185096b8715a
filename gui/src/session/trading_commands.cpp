#include "session/trading_commands.hpp"

#include <cmath>

#include "diag/diag.hpp"
#include "session/order_gates.hpp"
#include "session/order_validation.hpp"
#include "session/price_tick.hpp"
#include "session/session_text.hpp"
#include "session/trading_rules.hpp"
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

TradingCommands::CommandResult<std::optional<Instrument>> TradingCommands::known_instrument(
    const std::shared_ptr<Broker>& b, const std::string& upper) {
  {
    std::lock_guard lock(looked_up_mutex_);
    if (looked_up_for_.lock() != b) {
      looked_up_.clear();
      looked_up_for_ = b;
    }
    const auto it = looked_up_.find(upper);
    if (it != looked_up_.end()) return std::optional<Instrument>(it->second);
  }
  auto info = runtime_.run_blocking([b, upper] { return b->get_instrument_info(upper); });
  if (!info) return CommandError{info.error()};
  if (!*info) {
    debug_line("order", "instrument look-up for " + upper + " failed: " + info->error().text());
    return std::optional<Instrument>();
  }
  std::lock_guard lock(looked_up_mutex_);
  if (looked_up_for_.lock() == b) looked_up_[upper] = info->value();
  return std::optional<Instrument>(std::move(info->value()));
}

TradingCommands::CommandResult<std::string> TradingCommands::place_order(const PlaceOrderArgs& received) {
  if (debug_enabled()) {
    debug_line("order", "place_order: symbol=" + received.symbol + " side=" + received.side + " type=" +
                            received.order_type + " qty=" + plain_number(received.quantity) +
                            " price=" + optional_float(received.price) + " tif=" + received.tif);
  }
  // The door: what the order says must be something the broker takes, before anything else is asked.
  const std::shared_ptr<Broker> connected = shell_.broker.get();
  if (auto bad = order_form_refusal(received.side, received.order_type, received.tif, received.quantity,
                                    received.price, connected ? connected->broker_name() : std::string{})) {
    debug_line("order", "REFUSED: " + *bad);
    return CommandError{*bad};
  }
  PlaceOrderArgs args = received;
  if (args.order_type == "MARKET") args.price.reset();  // a market order carries no price

  SafetyConfig safety;
  {
    auto config = shell_.config.lock();
    if (config->has_value()) safety = (*config)->safety;
  }
  const std::string upper = unicode_upper(args.symbol);
  std::optional<std::string> instrument_id;
  std::optional<std::string> position_effect;
  std::optional<Instrument> instrument;
  {
    auto state = shell_.app_state.lock();
    if (state->has_value()) {
      const AppState& s = **state;
      instrument_id = instrument_id_for(s, upper);
      position_effect = position_effect_for(s, upper, args.side);
      if (const Instrument* known = find_instrument(s, upper)) instrument = *known;
    }
  }
  if (debug_enabled()) {
    debug_line("order", "instrument_id=" + optional_text(instrument_id) +
                            " position_effect=" + optional_text(position_effect));
  }
  auto b = broker();
  if (!b) return b.error();

  // A symbol the broker knows: from its instruments, else from a look-up (kept for the connection).
  if (!instrument) {
    auto looked_up = known_instrument(*b, upper);
    if (!looked_up) return looked_up.error();
    if (!*looked_up) {
      const std::string text = unknown_symbol_text(args.symbol);
      debug_line("order", "REFUSED: " + text);
      return CommandError{text};
    }
    instrument = std::move(**looked_up);
    if (!instrument_id) instrument_id = instrument->id;
  }
  if (auto bad = instrument_refusal(upper, *instrument, args.quantity, args.order_type, args.price)) {
    debug_line("order", "REFUSED: " + *bad);
    return CommandError{*bad};
  }

  GatedOrder gated{upper, args.side, args.order_type, args.quantity, args.price, instrument->multiplier,
                   instrument->currency};
  std::optional<std::string> account;
  std::optional<AccountMetrics> metrics;
  bool reduces = false;
  std::optional<std::string> gate_text;
  {
    // Without a state the gates still judge: nothing is known, so nothing reduces a position and no value
    // can be reckoned.
    static const AppState no_state;
    auto state = shell_.app_state.lock();
    const AppState& s = state->has_value() ? **state : no_state;
    account = current_account_id(s);
    metrics = s.metrics;
    reduces = reduces_position(s, gated);
    // A trader must always be able to get out: an order that only reduces a position passes the size and
    // price gates. A priced order needs a live quote all the same.
    if (!reduces) gate_text = fat_finger_refusal(safety, s, gated);
    if (!gate_text && !reduces) gate_text = price_deviation_refusal(safety, s, gated);
    if (!gate_text && args.price) {
      const auto quote = s.prices.find(upper);
      gate_text = quote_age_refusal(safety, shell_.quote_clock, upper, quote == s.prices.end() ? nullptr : &quote->second);
    }
  }
  if (!reduces) {
    std::optional<double> pnl;
    if (metrics) pnl = shell_.loss_lockout.day_pnl(account, *metrics);
    const LossLockoutStatus lockout = shell_.loss_lockout.evaluate(account, pnl, safety.daily_loss_limit, events_);
    if (lockout.locked) {
      debug_line("order", "REFUSED: " + lockout.text);
      return CommandError{lockout.text};
    }
  }
  if (gate_text) {
    debug_line("order", "REFUSED: " + *gate_text);
    return CommandError{*gate_text};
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
  if (auto bad = close_refusal(fraction, price)) return CommandError{*bad};
  const std::string upper = unicode_upper(symbol);
  double q = 0;
  std::optional<Instrument> instrument;
  {
    auto state = shell_.app_state.lock();
    if (!state->has_value()) return CommandError{"Not connected"};
    const Position* position = position_to_close(**state, upper);
    if (position == nullptr) return CommandError{"No position found for " + symbol};
    q = position->quantity.value_or(0.0);
    if (q == 0) return CommandError{"Position for " + symbol + " has zero quantity"};
    if (const Instrument* known = find_instrument(**state, upper)) instrument = *known;
  }
  auto b = broker();
  if (!b) return b.error();
  const auto instrument_id = lookup_instrument_id(upper);
  if (!instrument) {
    // The position is the broker's own, so a failed look-up refuses nothing: the close goes at cents and
    // without a lot step.
    auto looked_up = known_instrument(*b, upper);
    if (!looked_up) return looked_up.error();
    instrument = std::move(*looked_up);
  }
  CloseSize size = close_size(q, fraction);
  size.quantity = close_quantity_on_step(size.quantity, std::fabs(q), instrument ? quantity_step(*instrument) : std::nullopt);
  // A price computed from the quote goes out at the instrument's tick.
  if (price) price = round_to_tick(*price, price_tick(instrument ? &*instrument : nullptr));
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
        const auto it = (*state)->prices.find(upper);
        if (it != (*state)->prices.end()) quote = &it->second;
      }
      stale = quote_age_refusal(safety, shell_.quote_clock, upper, quote);
    }
    if (stale) return CommandError{*stale};
  }
  const std::string order_type = price ? "LIMIT" : "MARKET";
  return passthrough(runtime_.run_blocking([b = *b, upper, size, order_type, price, instrument_id] {
    return b->place_order(upper, size.side, order_type, size.quantity, price, "DAY", std::string("CLOSING"),
                          instrument_id);
  }));
}

TradingCommands::CommandResult<std::string> TradingCommands::close_position(const std::string& position_code,
                                                           const std::string& symbol) {
  if (position_code.empty()) return CommandError{"Order refused: a position code is needed to close a position"};
  if (symbol.empty()) return CommandError{"Order refused: a symbol is needed to close a position"};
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
  // TWS streams exactly the symbols last asked for and cancels the others, whose quotes then stop; a DXtrade
  // subscription only adds.
  if ((*b)->broker_name() == "ibkr") shell_.quote_clock.keep_only(symbols);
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
