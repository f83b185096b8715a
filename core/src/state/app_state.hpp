#pragma once
// The trading state store: the one operation that changes an AppState, and the look-ups around it.
//
// The store holds no lock: whoever owns the AppState serialises access to it. Apart from the "[state]" debug
// lines it does no input or output. Nothing here fails except by memory exhaustion.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "model/json_write.hpp"
#include "model/records.hpp"
#include "state/broker_update.hpp"

namespace ostrevan {

// Applies one update by its kind's rule and returns `applied`: true exactly when a page-visible field was
// replaced or changed (Accounts, Instruments and PriceUpdate always; AccountSwitched when the account was
// found; AccountMetrics, Orders and Positions when they reached the current account; never for buffered or
// dropped lists, ShortLocateDestinations or Heartbeat).
bool apply_update(AppState& state, BrokerUpdate update);

// Merges orders just shown for `account_id` into the session's orders (`session_orders`): by account (the
// order's own, else `account_id`, which the kept copy then names) and chain id (else order id); a known
// order is replaced where it stands, a new one is added at the end; orders without either id are not kept.
// apply_update does this for every orders list it shows; a new connection's first list needs it too.
void merge_session_orders(AppState& state, const std::string& account_id, const std::vector<Order>& orders);

// Moves the session's orders of `from` (an earlier connection's state) into `to`, leaving `from` without any.
void carry_session_orders(AppState& to, AppState& from);

// True when `account_id` is empty, when no current account is set, or when it equals the current account's id.
bool is_current_account(const AppState& state, std::string_view account_id);

// A copy of the current account's id, or nothing.
std::optional<std::string> current_account_id(const AppState& state);

// A deep copy of the page-visible fields; the store's own bookkeeping is never sent, so it is not copied.
AppState visible_copy(const AppState& from);

// Readable form of an update: its kind and fields, e.g.
//   PriceUpdate(PriceQuote { symbol: "AAPL", bid: Some(1.5), ask: None, last: None, timestamp: None })
// With `max_chars`, the result is cut to at most that many characters (UTF-8 code points) and long lists are
// not rendered beyond what is needed.
std::string debug_string(const BrokerUpdate& update, std::size_t max_chars = std::numeric_limits<std::size_t>::max());

// The kind's name: "Accounts", "AccountSwitched", ..., "Heartbeat".
std::string_view update_kind(const BrokerUpdate& update);

// Bit set (state_field_bit) of the snapshot keys that applying an update of this kind can change. A conservative
// superset: the shell may use it to send only these keys after an applied update.
std::uint32_t changed_fields(const BrokerUpdate& update);

}  // namespace ostrevan
