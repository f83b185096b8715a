#pragma once
// The "state-update" messages of the bridge: the whole snapshot, or only what changed against the snapshot
// the same page received just before.
//
//   whole:  {"event":"state-update","seq":N,"payload":{"state":{...}}}
//   change: {"event":"state-update","seq":N,"base":N-1,"delta":{"set":{<key>:<value>,...},
//            "splice":{<key>:{"at":A,"remove":R,"items":[...]},...},"prices":{<symbol>:<quote>,...}}}
//
// `set` carries whole top-level keys of the snapshot that differ; `splice` the changed stretch of a list key
// (orders, positions, accounts, instruments): the page removes R items at index A and puts `items` there, so
// a new order in a list of hundreds costs one order, not the list; `prices` single quotes that were added or
// changed (when a quote disappeared, the whole `prices` key is in `set` instead). `splice` and `prices` are
// left out when empty. A key is in at most one of `set` and `splice`. The page applies a change only on top
// of message `base` and asks for the whole snapshot otherwise (frontend/store/receiver.js).
// Pure functions; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "model/json_write.hpp"
#include "model/records.hpp"

namespace ostrevan {

std::string full_state_message(std::uint64_t seq, const AppState& state);

// How one top-level key differs between two states. For a list, `splice` says which stretch: the new list is
// the old one with `remove` items at `at` replaced by the new list's items [at, at + insert).
struct ListSplice {
  std::size_t at = 0;
  std::size_t remove = 0;
  std::size_t insert = 0;
};
struct FieldChange {
  enum class Kind : std::uint8_t { same, whole, splice } kind = Kind::same;
  ListSplice splice;
};
using FieldChanges = std::array<FieldChange, state_field_count>;

// Compares one key; a list that kept none of its items (or was empty) is `whole`.
FieldChange diff_state_field(const AppState& previous, const AppState& next, StateField f);

// The change from `previous` to `next`. Records are compared by value, so a change is never missed; a field
// whose values compare unequal although they print alike (a NaN) is merely sent again.
std::string delta_state_message(std::uint64_t seq, std::uint64_t base, const AppState& previous, const AppState& next);

// A change message from known parts: the keys that `changes` marks, as `state` (the newer state) holds them,
// and the given quotes. Costs what those parts cost to write, whatever the size of the rest of the state.
std::string parts_state_message(std::uint64_t seq, std::uint64_t base, const AppState& state,
                                const FieldChanges& changes, const std::vector<const PriceQuote*>& quotes);

}  // namespace ostrevan
