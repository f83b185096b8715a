#pragma once
// What one applied update changed in the page-visible part of an AppState, with copies of exactly those
// values. A quote copies one price; an order list copies the order list; nothing else is copied. Whoever
// mirrors the state (the bridge) puts the change on top of its copy with `apply_change` and ends up equal to
// the store's page-visible fields.
//
// Pure functions and plain values; any thread. Nothing here fails except by memory exhaustion.

#include <cstdint>
#include <optional>
#include <vector>

#include "model/json_write.hpp"
#include "model/records.hpp"
#include "state/broker_update.hpp"

namespace ostrevan {

struct StateChange {
  // state_field_bit set of the top-level keys replaced as a whole; their values are in `values`.
  std::uint32_t fields = 0;
  // Quotes added or changed, each as it stands in the store after the update (not the partial quote that
  // arrived). Symbols are unique. Only meaningful while `fields` lacks prices.
  std::vector<PriceQuote> quotes;
  // Holds the values of the keys in `fields`; every other member is left empty.
  AppState values;

  bool empty() const { return fields == 0 && quotes.empty(); }
};

// Applies `update` exactly as apply_update does and describes what it changed, taken from `state` after the
// update. Nothing when the update was not applied (see apply_update).
std::optional<StateChange> apply_update_with_change(AppState& state, BrokerUpdate update);

// The change that replaces every page-visible key by the values of `state` (a new connection, a refresh).
StateChange whole_state_change(const AppState& state);

// Applies a change to a copy of the page-visible fields.
void apply_change(AppState& mirror, StateChange change);

}  // namespace ostrevan
