#pragma once
// The fetches that build and refresh an IBKR session's state. A failed fetch is logged ("[ibkr] failed to
// fetch ...") and gives nothing, so that a caller never mistakes it for an empty account.
// Any thread; several at once on one client (the client serialises what TWS cannot tell apart).

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/order_book.hpp"
#include "ibkr/order_owners.hpp"
#include "ibkr/tws/client.hpp"
#include "model/records.hpp"

namespace ostrevan::ibkr {

// Every position report of every account, up to TWS's end marker; nothing when the fetch failed.
std::optional<std::vector<tws::PositionMessage>> fetch_position_reports(tws::TwsClient& client);
// The positions of `account` (exact match) with a size other than 0, in arrival order.
std::vector<Position> positions_for(const std::vector<tws::PositionMessage>& reports, const std::string& account);
// Both at once.
std::optional<std::vector<Position>> fetch_positions(tws::TwsClient& client, const std::string& account);
// Every open order of TWS's snapshot, each converted with the latest status TWS sent for it in the snapshot
// (before or after its open order). With `owners`, the API client of each order is noted for the cancel
// guard; with `book`, the snapshot also feeds it (and the orders come with what it knew before).
// Nothing when the fetch failed.
std::optional<std::vector<Order>> fetch_open_orders(tws::TwsClient& client, OrderOwners* owners = nullptr,
                                                    OrderBook* book = nullptr);
// The account summary of `account`; nothing when the request failed or no tag of the account was a number.
std::optional<AccountMetrics> fetch_account_summary(tws::TwsClient& client, const std::string& account);
// The same with every account's base currency (the currency TWS gives the account's own figures in).
struct SummaryFetch {
  std::optional<AccountMetrics> metrics;
  std::map<std::string, std::string> base_currencies;  // by account
};
SummaryFetch fetch_account_summary_and_currencies(tws::TwsClient& client, const std::string& account);

}  // namespace ostrevan::ibkr
