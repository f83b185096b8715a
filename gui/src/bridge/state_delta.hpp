#pragma once
// The "state-update" messages of the bridge: the whole snapshot, or only what changed against the snapshot
// the same page received just before.
//
//   whole:  {"event":"state-update","seq":N,"payload":{"state":{...}}}
//   change: {"event":"state-update","seq":N,"base":N-1,"delta":{"set":{<key>:<value>,...},"prices":{<symbol>:<quote>,...}}}
//
// `set` carries whole top-level keys of the snapshot that differ; `prices` single quotes that were added or
// changed (when a quote disappeared, the whole `prices` key is in `set` instead). The page applies a change
// only on top of message `base` and asks for the whole snapshot otherwise (state_delta.mjs).
// Pure functions; any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "model/json_write.hpp"
#include "model/records.hpp"

namespace ostrevan {

// Whether one top-level key holds equal values in both states.
bool state_field_equal(const AppState& a, const AppState& b, StateField f);

std::string full_state_message(std::uint64_t seq, const AppState& state);

// The change from `previous` to `next`. Records are compared by value, so a change is never missed; a field
// whose values compare unequal although they print alike (a NaN) is merely sent again.
std::string delta_state_message(std::uint64_t seq, std::uint64_t base, const AppState& previous, const AppState& next);

// A change message from known parts: the keys in `fields` (a state_field_bit set) as `state` holds them, and
// the given quotes. Costs what those parts cost to write, whatever the size of the rest of the state.
std::string parts_state_message(std::uint64_t seq, std::uint64_t base, const AppState& state, std::uint32_t fields,
                                const std::vector<const PriceQuote*>& quotes);

}  // namespace ostrevan
