/*
 * Looks up instruments and positions by linear scan over the lists in the state and turns what it
 * finds into order details. The position lookups return pointers into `state.positions`, so a
 * result is usable only while that list stays alive and unchanged. `close_target` and
 * `position_for_contract` share `one_of_symbol`, which refuses to choose between different
 * contracts of one symbol. Symbols are compared byte for byte, so callers pass text already
 * upper-cased.
 */
#include "session/trading_rules.hpp"

#include <algorithm>
#include <cmath>

#include "session/session_text.hpp"

namespace ostrevan {

std::optional<std::string> borrow_status(const Instrument& instrument) {
  if (!instrument.additionalFields) return std::nullopt;
  for (const auto& [key, value] : *instrument.additionalFields) {
    if (key.find("EASY_TO_BORROW") == std::string::npos) continue;
    return value == "true" ? "ETB" : "HTB";
  }
  return std::nullopt;
}

std::optional<std::string> instrument_id_for(const AppState& state, std::string_view upper_symbol) {
  for (const auto& instrument : state.instruments) {
    // The first match decides even when it has no id; a later instrument of the same symbol is not
    // tried.
    if (instrument.symbol && *instrument.symbol == upper_symbol) return instrument.id;
  }
  return std::nullopt;
}

std::optional<std::string> position_effect_for(const AppState& state, std::string_view upper_symbol,
                                               std::string_view side) {
  for (const auto& position : state.positions) {
    if (!position.symbol || *position.symbol != upper_symbol) continue;
    // An unknown size ends the search here, and a size of 0 passes neither test below.
    if (!position.quantity) return std::nullopt;
    const double q = *position.quantity;
    if ((q > 0 && side == "SELL") || (q < 0 && side == "BUY")) return "CLOSING";
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> listed_under_name(const Position& position) {
  if (!position.localSymbol) return std::nullopt;
  // Only a view is trimmed, and only of spaces; the position's own string stays as it was.
  std::string_view local = *position.localSymbol;
  while (!local.empty() && local.front() == ' ') local.remove_prefix(1);
  while (!local.empty() && local.back() == ' ') local.remove_suffix(1);
  if (local.empty() || (position.symbol && local == *position.symbol)) return std::nullopt;
  return std::string(local);
}

const Position* position_to_close(const AppState& state, std::string_view upper) {
  for (const auto& position : state.positions) {
    // Both tests run in one pass, so an earlier symbol match beats a later code match;
    // `close_target` tries codes over the whole list first.
    if (position.symbol && *position.symbol == upper) return &position;
    if (position.positionKey && position.positionKey->positionCode && *position.positionKey->positionCode == upper) {
      return &position;
    }
  }
  return nullptr;
}

namespace {

const std::optional<std::string>& key_instrument(const Position& p) {
  // Static because a reference is returned: it must outlive the call.
  static const std::optional<std::string> none;
  return p.positionKey ? p.positionKey->instrumentId : none;
}

// The positions of `upper` as one: the first of them, or none when they name different contracts.
CloseTarget one_of_symbol(const AppState& state, std::string_view upper) {
  CloseTarget out;
  for (const auto& position : state.positions) {
    if (!position.symbol || *position.symbol != upper) continue;
    if (out.position == nullptr) {
      out.position = &position;
      continue;
    }
    const auto& a = key_instrument(*out.position);
    const auto& b = key_instrument(position);
    // Two missing ids count as equal, but a missing id differs from a present one, so a keyed and
    // an unkeyed position are ambiguous too.
    if (a != b) return CloseTarget{nullptr, true};
  }
  return out;
}

}  // namespace

CloseTarget close_target(const AppState& state, std::string_view upper) {
  for (const auto& position : state.positions) {
    if (position.positionKey && position.positionKey->positionCode && *position.positionKey->positionCode == upper) {
      return CloseTarget{&position, false};
    }
  }
  return one_of_symbol(state, upper);
}

const Position* position_for_contract(const AppState& state, std::string_view upper_symbol,
                                      const std::optional<std::string>& instrument_id) {
  if (!instrument_id) return one_of_symbol(state, upper_symbol).position;
  const Position* unkeyed = nullptr;
  for (const auto& position : state.positions) {
    const auto& key = key_instrument(position);
    if (key && *key == *instrument_id) return &position;
    // Only remembered, not returned, since a position keyed by the id may still follow.
    if (!key && unkeyed == nullptr && position.symbol && *position.symbol == upper_symbol) unkeyed = &position;
  }
  return unkeyed;
}

CloseSize close_size(double q, double fraction) {
  CloseSize out;
  out.side = q > 0 ? "SELL" : "BUY";
  const double a = std::fabs(q);
  if (fraction >= 1) {
    out.quantity = a;
    return out;
  }
  // A binary fraction times a whole count can land a hair above the whole number it stands for
  // (0.07 x 100 = 7.000000000000001); rounding that up would close one share too many.
  const double part = fraction * a;
  // The slack grows with the size: 7.000000000000001 less about 7e-9 rounds up to 7, while 0.25 x
  // 10 = 2.5 still becomes 3.
  double c = std::ceil(part - 1e-9 * std::max(1.0, part));
  if (c < 1) c = 1;
  // A position of 0.4 closes 0.4, not the minimum of 1.
  out.quantity = c < a ? c : a;
  return out;
}

const Instrument* find_local_instrument(const AppState& state, std::string_view upper) {
  for (const auto& instrument : state.instruments) {
    if (instrument.symbol && *instrument.symbol == upper) return &instrument;
  }
  // A second pass, so that a longer symbol listed earlier cannot hide an exact match.
  for (const auto& instrument : state.instruments) {
    if (!instrument.symbol) continue;
    if (unicode_upper(*instrument.symbol).starts_with(upper)) return &instrument;
  }
  return nullptr;
}

const SymbolMatch& pick_suggestion(const std::vector<SymbolMatch>& matches, std::string_view upper) {
  for (const auto& match : matches) {
    if (match.symbol && *match.symbol == upper) return match;
  }
  // The result refers into `matches`, which must outlive its use.
  return matches.front();
}

}  // namespace ostrevan
