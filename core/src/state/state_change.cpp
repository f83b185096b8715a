/*
 * Turns an applied broker update into a StateChange and lays such a change over a mirror AppState.
 * The producing side copies fields out of the store's state, which has to stay intact; the
 * applying side moves them out of the change, which it owns. A bit set of StateField values tells
 * both sides which members count. Price updates take a separate path and travel as single quotes
 * with no field bit set.
 */
#include "state/state_change.hpp"

#include <utility>
#include <variant>

#include "state/app_state.hpp"

namespace ostrevan {
namespace {

constexpr std::uint32_t bit(StateField f) { return state_field_bit(f); }

// Must cover the same fields as move_field: one handled there but not here would arrive empty and
// wipe the mirror's value.
void copy_field(AppState& to, const AppState& from, StateField f) {
  switch (f) {
    case StateField::current_account: to.current_account = from.current_account; break;
    case StateField::accounts: to.accounts = from.accounts; break;
    case StateField::metrics: to.metrics = from.metrics; break;
    case StateField::positions: to.positions = from.positions; break;
    case StateField::orders: to.orders = from.orders; break;
    case StateField::instruments: to.instruments = from.instruments; break;
    case StateField::prices: to.prices = from.prices; break;
    case StateField::connected: to.connected = from.connected; break;
    case StateField::status: to.status = from.status; break;
    case StateField::session_orders: to.session_orders = from.session_orders; break;
  }
}

void move_field(AppState& to, AppState& from, StateField f) {
  switch (f) {
    case StateField::current_account: to.current_account = std::move(from.current_account); break;
    case StateField::accounts: to.accounts = std::move(from.accounts); break;
    case StateField::metrics: to.metrics = std::move(from.metrics); break;
    case StateField::positions: to.positions = std::move(from.positions); break;
    case StateField::orders: to.orders = std::move(from.orders); break;
    case StateField::instruments: to.instruments = std::move(from.instruments); break;
    case StateField::prices: to.prices = std::move(from.prices); break;
    case StateField::connected: to.connected = from.connected; break;
    case StateField::status: to.status = std::move(from.status); break;
    case StateField::session_orders: to.session_orders = std::move(from.session_orders); break;
  }
}

// Casts each index below state_field_count to a StateField, so the enumerators must run from 0
// without gaps.
template <class Each>
void for_each_field(std::uint32_t fields, Each each) {
  for (std::size_t i = 0; i < state_field_count; ++i) {
    const auto f = static_cast<StateField>(i);
    if ((fields & bit(f)) != 0) each(f);
  }
}

void put_quote(std::unordered_map<std::string, PriceQuote>& prices, PriceQuote quote) {
  // The key is taken from the quote before the quote is moved. An existing entry is then
  // overwritten whole, not merged.
  auto [it, inserted] = prices.try_emplace(quote.symbol);
  it->second = std::move(quote);
}

}  // namespace

std::optional<StateChange> apply_update_with_change(AppState& state, BrokerUpdate update) {
  // Read before the call below moves `update` away.
  const std::uint32_t fields = changed_fields(update);
  const auto* price = std::get_if<update::PriceUpdate>(&update);
  // The symbol must outlive the move into apply_update.
  std::optional<std::string> symbol;
  if (price != nullptr) symbol = price->quote.symbol;
  if (!apply_update(state, std::move(update))) return std::nullopt;

  StateChange change;
  if (symbol) {
    // A quote only ever merges into its own symbol's entry: send that entry, as it now stands.
    if (const auto it = state.prices.find(*symbol); it != state.prices.end()) change.quotes.push_back(it->second);
    // With no entry for the symbol this change is empty(), which still differs from the nullopt of
    // an update that was not applied.
    return change;
  }
  change.fields = fields;
  for_each_field(fields, [&](StateField f) { copy_field(change.values, state, f); });
  return change;
}

StateChange whole_state_change(const AppState& state) {
  StateChange change;
  change.fields = all_state_fields;
  for_each_field(all_state_fields, [&](StateField f) { copy_field(change.values, state, f); });
  return change;
}

void apply_change(AppState& mirror, StateChange change) {
  // Whole fields go first: if prices were replaced after the quotes, the quotes would be lost.
  // With `fields` 0 this does nothing and other symbols' prices stay.
  for_each_field(change.fields, [&](StateField f) { move_field(mirror, change.values, f); });
  for (auto& q : change.quotes) put_quote(mirror.prices, std::move(q));
}

}  // namespace ostrevan
