#pragma once
// The three fetches that build and refresh an IBKR session's state. None reports an error to its caller:
// a failed fetch is logged ("[ibkr] failed to fetch ...") and gives an empty list or nothing.
// Any thread; several at once on one client (the client serialises what TWS cannot tell apart).

#include <optional>
#include <string>
#include <vector>

#include "ibkr/order_owners.hpp"
#include "ibkr/tws/client.hpp"
#include "model/records.hpp"

namespace ostrevan::ibkr {

// Positions of `account` (exact match) with a size other than 0, in arrival order.
std::vector<Position> fetch_positions(tws::TwsClient& client, const std::string& account);
// Every open order of TWS's snapshot, each converted with the status seen for it before it (if any).
// With `owners`, the API client of each order is noted for the cancel guard.
std::vector<Order> fetch_open_orders(tws::TwsClient& client, OrderOwners* owners = nullptr);
// The account summary of `account`; nothing when the request failed or no tag of the account was a number.
std::optional<AccountMetrics> fetch_account_summary(tws::TwsClient& client, const std::string& account);

}  // namespace ostrevan::ibkr
