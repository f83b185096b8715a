/*
 * Requests positions, open orders and the account summary from TWS, logs a failure, and turns the
 * replies into shared records. Positions arrive for every account and are narrowed to one
 * afterwards, so a caller can also use the raw reports. Open orders pass through an order book,
 * which supplies the converted list.
 */
#include "ibkr/fetch.hpp"

#include <algorithm>
#include <map>

#include "diag/diag.hpp"
#include "ibkr/conversions.hpp"

namespace ostrevan::ibkr {

std::optional<std::vector<tws::PositionMessage>> fetch_position_reports(tws::TwsClient& client) {
  auto reports = client.positions();
  if (!reports) {
    diag_line("ibkr", "failed to fetch positions: " + reports.error().text);
    return std::nullopt;
  }
  return std::move(*reports);
}

std::vector<Position> positions_for(const std::vector<tws::PositionMessage>& reports, const std::string& account) {
  // A contract reported twice (a push while the list was collected) stands as its last report says.
  std::vector<const tws::PositionMessage*> last;
  for (const auto& r : reports) {
    if (r.account != account) continue;
    auto same = std::find_if(last.begin(), last.end(), [&](const tws::PositionMessage* seen) {
      // The contract id decides when there is one; reports without an id are matched by symbol and
      // security type instead, and never with a report that has one.
      return r.contract.con_id != 0 ? seen->contract.con_id == r.contract.con_id
                                    : seen->contract.con_id == 0 && seen->contract.symbol == r.contract.symbol &&
                                          seen->contract.sec_type == r.contract.sec_type;
    });
    if (same != last.end()) {
      *same = &r;
    } else {
      last.push_back(&r);
    }
  }
  std::vector<Position> out;
  for (const auto* r : last) {
    // Zero sizes are dropped only after duplicates are settled: reports of 100 and then 0 for one
    // contract mean it is closed, and filtering earlier would bring the 100 back.
    if (r->position != 0.0) out.push_back(position_from_report(*r));
  }
  return out;
}

std::optional<std::vector<Position>> fetch_positions(tws::TwsClient& client, const std::string& account) {
  auto reports = fetch_position_reports(client);
  if (!reports) return std::nullopt;
  return positions_for(*reports, account);
}

std::optional<std::vector<Order>> fetch_open_orders(tws::TwsClient& client, OrderOwners* owners, OrderBook* book) {
  auto messages = client.all_open_orders();
  if (!messages) {
    diag_line("ibkr", "failed to fetch open orders: " + messages.error().text);
    return std::nullopt;
  }
  if (owners) {
    for (const auto& m : *messages) {
      if (const auto* o = std::get_if<tws::OpenOrderMessage>(&m)) owners->remember(o->client_id, o->order_id);
    }
  }
  // Without a caller's book, an empty temporary one does the same conversion, so the result then
  // rests on this snapshot alone.
  OrderBook local;
  return (book ? *book : local).on_snapshot(*messages);
}

SummaryFetch fetch_account_summary_and_currencies(tws::TwsClient& client, const std::string& account) {
  SummaryFetch out;
  // Asking for all accounts lets one reply give both this account's metrics and every account's
  // base currency.
  auto rows = client.account_summary("All", summary_tags());
  if (!rows) {
    debug_line("ibkr", "account summary failed: " + rows.error().text);
    return out;
  }
  out.metrics = metrics_from_summary(*rows, account);
  out.base_currencies = base_currencies(*rows);
  return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::TwsClient& client, const std::string& account) {
  return fetch_account_summary_and_currencies(client, account).metrics;
}

}  // namespace ostrevan::ibkr
