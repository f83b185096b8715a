#include "ibkr/fetch.hpp"

#include <map>

#include "diag/diag.hpp"
#include "ibkr/conversions.hpp"

namespace ostrevan::ibkr {

std::vector<Position> fetch_positions(tws::TwsClient& client, const std::string& account) {
  auto reports = client.positions();
  if (!reports) {
    diag_line("ibkr", "failed to fetch positions: " + reports.error().text);
    return {};
  }
  std::vector<Position> out;
  for (const auto& r : *reports) {
    if (r.account == account && r.position != 0.0) out.push_back(position_from_report(r));
  }
  return out;
}

std::vector<Order> fetch_open_orders(tws::TwsClient& client, OrderOwners* owners) {
  auto messages = client.all_open_orders();
  if (!messages) {
    diag_line("ibkr", "failed to fetch open orders: " + messages.error().text);
    return {};
  }
  std::map<std::string, tws::OrderStatusMessage> statuses;
  std::vector<Order> out;
  for (const auto& m : *messages) {
    if (const auto* s = std::get_if<tws::OrderStatusMessage>(&m)) {
      statuses[order_key(s->order_id, s->perm_id)] = *s;
    } else if (const auto* o = std::get_if<tws::OpenOrderMessage>(&m)) {
      const std::string key = order_key(o->order_id, o->perm_id);
      if (owners) owners->remember(key, o->client_id);
      auto it = statuses.find(key);
      out.push_back(convert_open_order(*o, it == statuses.end() ? nullptr : &it->second));
    }
  }
  return out;
}

std::optional<AccountMetrics> fetch_account_summary(tws::TwsClient& client, const std::string& account) {
  auto rows = client.account_summary("All", summary_tags());
  if (!rows) {
    debug_line("ibkr", "account summary failed: " + rows.error().text);
    return std::nullopt;
  }
  return metrics_from_summary(*rows, account);
}

}  // namespace ostrevan::ibkr
