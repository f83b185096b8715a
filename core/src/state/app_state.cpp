/*
 * Applies broker updates to the AppState that the page is shown from. apply_update sends each
 * update to the apply overload of its type, which moves the content into the state and returns
 * whether it wrote fields that visible_copy hands out. Lists that arrive before the current
 * account is known wait in the pending maps until an Accounts update names it; after that, lists
 * for another account are dropped. Shown orders are also merged into session_orders, which stays
 * when an account change clears the shown lists.
 */
#include "state/app_state.hpp"

#include <type_traits>
#include <unordered_map>
#include <variant>

#include "diag/diag.hpp"
#include "model/debug_form.hpp"
#include "util/number_text.hpp"
#include "util/utf8.hpp"

namespace ostrevan {
namespace {

constexpr std::string_view tag = "state";

std::optional<std::string> opt_id(const std::optional<Account>& a) {
  if (!a) return std::nullopt;
  return a->id;
}

std::string debug_opt(const std::optional<std::string>& v) {
  std::string out;
  append_debug(out, v);
  return out;
}

// Sets the missing symbols of positions from the instrument with the same id, as the instruments stand now.
void fill_symbols(const AppState& state, std::vector<Position>& positions) {
  for (auto& p : positions) {
    // Only a position without a symbol but with an instrument id is looked up; a symbol the broker
    // sent stays.
    if (p.symbol || !p.positionKey || !p.positionKey->instrumentId) continue;
    const auto& wanted = *p.positionKey->instrumentId;
    for (const auto& inst : state.instruments) {
      if (inst.id && *inst.id == wanted) {
        p.symbol = inst.symbol;
        break;
      }
    }
  }
}

std::optional<AccountMetrics> cached_metrics(const AppState& state, const std::string& account_id) {
  const auto it = state.metrics_by_account.find(account_id);
  if (it == state.metrics_by_account.end()) return std::nullopt;
  return it->second;
}

bool apply(AppState& s, update::Accounts&& u) {
  const auto old_id = opt_id(s.current_account);
  const auto new_id = opt_id(u.current_account);
  if (debug_enabled()) {
    debug_line(tag, "ACCOUNTS: old_current=" + debug_opt(old_id) + " new_current=" + debug_opt(new_id) +
                        " available=" + std::to_string(u.available_accounts.size()));
  }
  // A change of account, which includes going from none to one, empties the shown lists and takes
  // the new account's last known metrics, or none. With the same id the shown values stay.
  if (old_id != new_id) {
    s.metrics = new_id ? cached_metrics(s, *new_id) : std::nullopt;
    s.positions.clear();
    s.orders.clear();
    if (debug_enabled()) {
      debug_line(tag, std::string("Account changed \xE2\x80\x94 metrics_cached=") + (s.metrics ? "true" : "false"));
    }
  }
  s.current_account = std::move(u.current_account);
  s.accounts = std::move(u.available_accounts);

  if (new_id) {
    if (auto it = s.pending_positions.find(*new_id); it != s.pending_positions.end()) {
      auto positions = std::move(it->second);
      s.pending_positions.erase(it);
      if (debug_enabled()) {
        debug_line(tag, "Applying " + std::to_string(positions.size()) + " buffered positions for account " + *new_id);
      }
      // Symbols are filled here because a parked list never went through the prepare step of
      // apply_list.
      fill_symbols(s, positions);
      s.positions = std::move(positions);
    }
    if (auto it = s.pending_orders.find(*new_id); it != s.pending_orders.end()) {
      auto orders = std::move(it->second);
      s.pending_orders.erase(it);
      if (debug_enabled()) {
        debug_line(tag, "Applying " + std::to_string(orders.size()) + " buffered orders for account " + *new_id);
      }
      s.orders = std::move(orders);
      // The Orders overload returns before its merge when it parks a list, so the merge happens
      // here.
      merge_session_orders(s, *new_id, s.orders);
    }
  }
  // What is still parked belongs to other accounts, or the update named no current account; it is
  // dropped either way.
  s.pending_positions.clear();
  s.pending_orders.clear();
  return true;
}

bool apply(AppState& s, update::AccountSwitched&& u) {
  const auto old_id = opt_id(s.current_account);
  if (debug_enabled()) debug_line(tag, "ACCOUNT_SWITCHED: old=" + debug_opt(old_id) + " new=" + u.account_id);
  const Account* found = nullptr;
  for (const auto& a : s.accounts) {
    if (a.id == u.account_id) {
      found = &a;
      break;
    }
  }
  // Only an account already in the list can be chosen; for an unknown id the state stays as it
  // was.
  if (!found) {
    if (debug_enabled()) {
      debug_line(tag, "ACCOUNT_SWITCHED: account " + u.account_id + " not found in accounts list");
    }
    return false;
  }
  const bool same = old_id && *old_id == u.account_id;
  s.current_account = *found;
  // The drop comes before the lookup, so with drop_cached_metrics set the shown metrics become
  // empty until new ones arrive for the account.
  if (u.drop_cached_metrics) s.metrics_by_account.erase(u.account_id);
  s.metrics = cached_metrics(s, u.account_id);
  if (!same) {
    s.positions.clear();
    s.orders.clear();
  }
  if (debug_enabled()) {
    debug_line(tag, "Switched to account " + u.account_id + ", same=" + (same ? "true" : "false") +
                        ", metrics_cached=" + (s.metrics ? "true" : "false"));
  }
  return true;
}

bool apply(AppState& s, update::AccountMetrics&& u) {
  const bool matches = is_current_account(s, u.account_id);
  if (debug_enabled()) {
    std::string line = "ACCOUNT_METRICS accountId=";
    append_debug_text(line, u.account_id);
    line += " current=" + debug_opt(opt_id(s.current_account)) + " matches=" + (matches ? "true" : "false");
    debug_line(tag, line);
  }
  // Metrics are kept per account even while another one is shown, so a later switch can show them
  // at once. This copy has to be made before u.metrics is moved below.
  if (!u.account_id.empty()) s.metrics_by_account[u.account_id] = u.metrics;
  if (!matches) return false;
  if (debug_enabled()) {
    std::string line = "Metrics values: equity=";
    append_debug(line, u.metrics.equity);
    line += " bp=";
    append_debug(line, u.metrics.stockBuyingPower);
    line += " openPl=";
    append_debug(line, u.metrics.openPl);
    line += " dayRpl=";
    append_debug(line, u.metrics.dayClosedPl);
    debug_line(tag, line);
  }
  s.metrics = std::move(u.metrics);
  return true;
}

// The shared rule of Orders and Positions: park before the current account is known, apply to the current
// account, drop otherwise.
template <class Item, class Prepare>
bool apply_list(AppState& s, std::string& account_id, std::vector<Item>& list,
                std::unordered_map<std::string, std::vector<Item>>& pending, std::vector<Item>& shown,
                Prepare prepare) {
  // A second list parked for the same account replaces the first. A list without an account id is
  // not parked: is_current_account accepts an empty id, so it is shown at once.
  if (!s.current_account && !account_id.empty()) {
    pending[std::move(account_id)] = std::move(list);
    return false;
  }
  if (!is_current_account(s, account_id)) return false;
  prepare(list);
  shown = std::move(list);
  return true;
}

bool apply(AppState& s, update::Orders&& u) {
  if (!apply_list(s, u.account_id, u.orders, s.pending_orders, s.orders, [](std::vector<Order>&) {})) return false;
  // The orders now live in s.orders, so the merge reads them there. u.account_id is still whole
  // because apply_list moves it only when parking, and then returns false. An empty id stands for
  // the current account, if there is one.
  merge_session_orders(s, u.account_id.empty() ? current_account_id(s).value_or(std::string{}) : u.account_id,
                       s.orders);
  return true;
}

bool apply(AppState& s, update::Positions&& u) {
  return apply_list(s, u.account_id, u.positions, s.pending_positions, s.positions,
                    [&s](std::vector<Position>& list) { fill_symbols(s, list); });
}

bool apply(AppState& s, update::Instruments&& u) {
  if (debug_enabled()) {
    for (const auto& inst : u.instruments) {
      std::string line = "INSTRUMENT sym=" + debug_opt(inst.symbol) + " additionalFields=";
      append_debug(line, inst.additionalFields);
      debug_line(tag, line);
    }
  }
  // Index of the first stored instrument per symbol, so a large update does not search the list once per
  // instrument. Absent symbols share one slot, as they count as the same symbol.
  std::unordered_map<std::string_view, std::size_t> by_symbol;
  std::optional<std::size_t> no_symbol;
  auto remember = [&](std::size_t i) {
    const auto& sym = s.instruments[i].symbol;
    if (sym)
      by_symbol.try_emplace(*sym, i);
    else if (!no_symbol)
      no_symbol = i;
  };
  // The index holds views of the stored symbol strings: reserving first means appending never moves them.
  s.instruments.reserve(s.instruments.size() + u.instruments.size());
  by_symbol.reserve(s.instruments.size() + u.instruments.size());
  for (std::size_t i = 0; i < s.instruments.size(); ++i) remember(i);

  // With A and B stored and an update of B, C, B, the first B replaces place 1, C is appended at
  // place 2 and the last B replaces place 1 again, so the last record of a symbol wins.
  for (auto& inst : u.instruments) {
    std::optional<std::size_t> at;
    if (inst.symbol) {
      if (auto it = by_symbol.find(*inst.symbol); it != by_symbol.end()) at = it->second;
    } else {
      at = no_symbol;
    }
    if (at) {
      // Replacing keeps the same symbol, but the key view must point at the new record's string.
      if (inst.symbol) by_symbol.erase(*inst.symbol);
      s.instruments[*at] = std::move(inst);
      remember(*at);
    } else {
      s.instruments.push_back(std::move(inst));
      remember(s.instruments.size() - 1);
    }
  }
  return true;
}

bool apply(AppState& s, update::PriceUpdate&& u) {
  auto& q = u.quote;
  if (debug_enabled()) {
    std::string line = "PRICE_UPDATE symbol=" + q.symbol + " bid=";
    append_debug(line, q.bid);
    line += " ask=";
    append_debug(line, q.ask);
    line += " last=";
    append_debug(line, q.last);
    debug_line(tag, line);
  }
  // Quotes may be partial: a present field overwrites and an absent one keeps its last value. With
  // bid 10 and ask 11 stored, an update holding only bid 10.5 leaves 10.5 and 11.
  auto [it, inserted] = s.prices.try_emplace(q.symbol);
  auto& entry = it->second;
  if (inserted) entry.symbol = q.symbol;
  if (q.bid) entry.bid = q.bid;
  if (q.ask) entry.ask = q.ask;
  if (q.last) entry.last = q.last;
  if (q.timestamp) entry.timestamp = q.timestamp;
  if (q.delayed) entry.delayed = q.delayed;
  return true;
}

bool apply(AppState& s, update::ShortLocateDestinations&& u) {
  if (debug_enabled()) {
    std::string line = "SHORT_LOCATE_DESTINATIONS: ";
    append_debug(line, u.destinations);
    debug_line(tag, line);
  }
  s.short_locate_destinations = std::move(u.destinations);
  // The destinations are stored but are not part of visible_copy, so the update reports no visible
  // change.
  return false;
}

bool apply(AppState&, update::Heartbeat&&) { return false; }

bool apply(AppState& s, update::StatusText&& u) {
  if (s.status == u.text) return false;
  s.status = std::move(u.text);
  return true;
}

// Debug forms of the updates; lists stop growing once `budget` bytes are written.
void append_update(std::string& out, const BrokerUpdate& update, std::size_t budget) {
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, update::Accounts>) {
          out += "Accounts { current_account: ";
          if (u.current_account) {
            out += "Some(";
            append_debug(out, *u.current_account);
            out += ')';
          } else {
            out += "None";
          }
          out += ", available_accounts: ";
          append_debug_list(out, u.available_accounts, budget);
          out += " }";
        } else if constexpr (std::is_same_v<U, update::AccountSwitched>) {
          out += "AccountSwitched { account_id: ";
          append_debug_text(out, u.account_id);
          out += " }";
        } else if constexpr (std::is_same_v<U, update::AccountMetrics>) {
          out += "AccountMetrics { account_id: ";
          append_debug_text(out, u.account_id);
          out += ", metrics: ";
          append_debug(out, u.metrics);
          out += " }";
        } else if constexpr (std::is_same_v<U, update::Orders>) {
          out += "Orders { account_id: ";
          append_debug_text(out, u.account_id);
          out += ", orders: ";
          append_debug_list(out, u.orders, budget);
          out += " }";
        } else if constexpr (std::is_same_v<U, update::Positions>) {
          out += "Positions { account_id: ";
          append_debug_text(out, u.account_id);
          out += ", positions: ";
          append_debug_list(out, u.positions, budget);
          out += " }";
        } else if constexpr (std::is_same_v<U, update::Instruments>) {
          out += "Instruments(";
          append_debug_list(out, u.instruments, budget);
          out += ')';
        } else if constexpr (std::is_same_v<U, update::PriceUpdate>) {
          out += "PriceUpdate(";
          append_debug(out, u.quote);
          out += ')';
        } else if constexpr (std::is_same_v<U, update::ShortLocateDestinations>) {
          out += "ShortLocateDestinations(";
          append_debug(out, u.destinations);
          out += ')';
        } else if constexpr (std::is_same_v<U, update::StatusText>) {
          out += "StatusText(";
          append_debug_text(out, u.text);
          out += ')';
        } else {
          // This branch is meant for Heartbeat, but an update type added without its own branch
          // would print as Heartbeat too.
          out += "Heartbeat";
        }
      },
      update);
}

}  // namespace

// The update is taken by value so that its lists can be moved into the state; overload resolution
// on the held type picks the apply.
bool apply_update(AppState& state, BrokerUpdate update) {
  return std::visit([&](auto&& u) { return apply(state, std::move(u)); }, std::move(update));
}

// An empty id, or a state without a current account, counts as a match. That is why apply_list
// parks a list before it asks this.
bool is_current_account(const AppState& state, std::string_view account_id) {
  return account_id.empty() || !state.current_account || state.current_account->id == account_id;
}

std::optional<std::string> current_account_id(const AppState& state) { return opt_id(state.current_account); }

// A max_chars above npos / 8 sets no budget, which keeps the multiplication by 4 from overflowing;
// 10 characters give a budget of 40 bytes.
std::string debug_string(const BrokerUpdate& update, std::size_t max_chars) {
  std::string out;
  // A character is at most four bytes, so this budget always leaves enough to cut from.
  const std::size_t budget = max_chars > std::string::npos / 8 ? std::string::npos : max_chars * 4;
  append_update(out, update, budget);
  if (out.size() <= max_chars) return out;
  out.resize(utf8_prefix(out, max_chars).size());
  return out;
}

std::string_view update_kind(const BrokerUpdate& update) {
  // The names stand in the order of BrokerUpdate's alternatives, since index() picks one. A new
  // alternative needs its name at the same position, and the case numbers in changed_fields follow
  // the same order.
  static constexpr std::string_view names[] = {
      "Accounts",    "AccountSwitched", "AccountMetrics",          "Orders",    "Positions",
      "Instruments", "PriceUpdate",     "ShortLocateDestinations", "Heartbeat", "StatusText",
  };
  return names[update.index()];
}

// Goes by the kind of update alone, so bits may be set although apply_update returned false, as
// for orders of another account. Kinds 7 and 8, ShortLocateDestinations and Heartbeat, give 0.
std::uint32_t changed_fields(const BrokerUpdate& update) {
  using F = StateField;
  constexpr auto bit = state_field_bit;
  switch (update.index()) {
    case 0:
      return bit(F::current_account) | bit(F::accounts) | bit(F::metrics) | bit(F::positions) | bit(F::orders) |
             bit(F::session_orders);
    case 1: return bit(F::current_account) | bit(F::metrics) | bit(F::positions) | bit(F::orders);
    case 2: return bit(F::metrics);
    case 3: return bit(F::orders) | bit(F::session_orders);
    case 4: return bit(F::positions);
    case 5: return bit(F::instruments);
    case 6: return bit(F::prices);
    case 9: return bit(F::status);
    default: return 0;
  }
}

// Leaves out the caches, the parked lists, the short locate destinations and session_order_index.
// merge_session_orders must not run on the copy: with an empty index it would append orders that
// are already listed.
AppState visible_copy(const AppState& from) {
  AppState to;
  to.current_account = from.current_account;
  to.accounts = from.accounts;
  to.metrics = from.metrics;
  to.positions = from.positions;
  to.orders = from.orders;
  to.instruments = from.instruments;
  to.prices = from.prices;
  to.connected = from.connected;
  to.status = from.status;
  to.session_orders = from.session_orders;
  return to;
}

// The orders passed in must not be s.session_orders itself, since appending could move the records
// the loop is reading. A known order is replaced whole, not field by field, and keeps its place.
void merge_session_orders(AppState& s, const std::string& account_id, const std::vector<Order>& orders) {
  for (const auto& order : orders) {
    // The chain id is preferred, so orders of one account that share it take a single place. An
    // order with neither id cannot be recognised again and is skipped.
    const std::optional<std::string>& id = order.orderChainId ? order.orderChainId : order.orderId;
    if (!id) continue;
    Order kept = order;
    if (!kept.account && !account_id.empty()) kept.account = account_id;
    std::string key = kept.account.value_or(std::string{});
    // The separator keeps account and id apart: without it, account 1 with order 23 and account 12
    // with order 3 would both give 123.
    key += '\x01';
    key += *id;
    const auto [it, inserted] = s.session_order_index.try_emplace(std::move(key), s.session_orders.size());
    if (inserted) {
      s.session_orders.push_back(std::move(kept));
    } else if (!(s.session_orders[it->second] == kept)) {
      s.session_orders[it->second] = std::move(kept);
    }
  }
}

// List and index move as a pair, since the index holds places in the list. The two states must be
// different objects, because the clears at the end would otherwise empty the result.
void carry_session_orders(AppState& to, AppState& from) {
  to.session_orders = std::move(from.session_orders);
  to.session_order_index = std::move(from.session_order_index);
  from.session_orders.clear();
  from.session_order_index.clear();
}

}  // namespace ostrevan
