#pragma once
// What happened to the orders while the connection was down: the broker's order list after a reconnection
// against the journal's latest row of each order of the account. An order the broker lists that the journal
// does not know is new; one whose status or filled quantity differs changed; one the journal saw working that
// the broker no longer lists has ended without a word to us (TWS lists only open orders: it filled or was
// cancelled). Pure; any thread.

#include <optional>
#include <string>
#include <vector>

#include "journal/journal_reader.hpp"
#include "model/records.hpp"

namespace ostrevan {

struct AwayChange {
  std::string key;  // chain id, else order id
  std::string instrument;
  std::string side;
  std::optional<double> quantity;
  std::optional<std::string> status_before;  // none: new to us
  std::optional<std::string> status_now;     // none: no longer listed
  std::optional<double> filled_before;
  std::optional<double> filled_now;
  std::optional<double> average_price;
  std::string text;  // "AAPL BUY 100: WORKING → FILLED 100 @ 187.48"
};

// `known`: the journal's latest rows of the account (latest_per_order); `listed`: the broker's orders now.
std::vector<AwayChange> away_changes(const std::string& account, const std::vector<JournalRow>& known,
                                     const std::vector<Order>& listed);

// The "away-orders" event: {"account", "since_ms", "orders": [{"key", "instrument", "side", "quantity",
// "status_before", "status_now", "filled_before", "filled_now", "average_price", "text"}], "note"}.
std::string away_orders_json(const std::string& account, double since_ms, const std::vector<AwayChange>& changes,
                             const std::optional<std::string>& note);

}  // namespace ostrevan
