#pragma once
// The decisions the trading commands take from the shell's copy of the trading state: which instrument an
// order names, whether it closes a position, how much of a position a close sends, what a symbol search
// finds locally and the borrow mark. Pure functions on plain records; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/broker.hpp"
#include "model/records.hpp"

namespace ostrevan {

// "ETB" or "HTB" from the first `additionalFields` entry (in key order) whose key contains "EASY_TO_BORROW":
// "ETB" only for the value exactly "true". Nothing without the map or without such a key.
std::optional<std::string> borrow_status(const Instrument& instrument);

// The `id` of the first instrument whose symbol equals `upper_symbol` (itself possibly absent).
std::optional<std::string> instrument_id_for(const AppState& state, std::string_view upper_symbol);

// "CLOSING" when the first position of `upper_symbol` is long and `side` is exactly "SELL", or short and
// `side` is exactly "BUY"; nothing otherwise (later positions of the symbol are not looked at).
std::optional<std::string> position_effect_for(const AppState& state, std::string_view upper_symbol,
                                               std::string_view side);

// The local symbol (trimmed) of a position whose contract is listed under another's symbol (an option under
// its underlying: its local symbol is not its symbol); nothing for a contract of its own symbol. Its quotes go
// under that name.
std::optional<std::string> listed_under_name(const Position& position);

// The first position whose symbol equals `upper` or whose position code equals `upper`.
const Position* position_to_close(const AppState& state, std::string_view upper);

// The position a text names for a close: the first whose position code equals `upper`, else the one whose
// symbol equals it. Positions of one symbol that hold different contracts (a stock and an option of it)
// are never taken for each other: a symbol that names several of them is `ambiguous` and finds none.
struct CloseTarget {
  const Position* position = nullptr;
  bool ambiguous = false;
};
CloseTarget close_target(const AppState& state, std::string_view upper);

// The position of the contract an order names: with an instrument id, the position keyed by it (or else one
// of the symbol that names no contract); without one, the position of the symbol, unless positions of that
// symbol hold different contracts (then none: the order's contract cannot be told).
const Position* position_for_contract(const AppState& state, std::string_view upper_symbol,
                                      const std::optional<std::string>& instrument_id);

// Side and size of the order that closes `fraction` of a position of signed size `q` (q != 0): the whole
// position for a fraction of 1 or more; otherwise the fraction rounded up to a whole number, at least 1 and
// never more than the position.
struct CloseSize {
  std::string side;
  double quantity = 0;
};
CloseSize close_size(double q, double fraction);

// Local search: the first instrument whose symbol equals `upper`, else the first whose upper-cased symbol
// begins with `upper`.
const Instrument* find_local_instrument(const AppState& state, std::string_view upper);

// The suggestion whose symbol equals `upper`, else the first one. `matches` must not be empty.
const SymbolMatch& pick_suggestion(const std::vector<SymbolMatch>& matches, std::string_view upper);

}  // namespace ostrevan
