#pragma once
// The update message that connectors produce and the state store applies.

#include <string>
#include <variant>
#include <vector>

#include "model/records.hpp"

namespace ostrevan {

namespace update {
struct Accounts {
  std::optional<Account> current_account;
  std::vector<Account> available_accounts;
};
struct AccountSwitched {
  std::string account_id;
  // The connector fetches the new account's figures anew: the ones cached for it are stale, so the metrics
  // stay absent until the new ones arrive.
  bool drop_cached_metrics = false;
};
struct AccountMetrics {
  std::string account_id;
  ostrevan::AccountMetrics metrics;
};
struct Orders {
  std::string account_id;
  std::vector<Order> orders;
};
struct Positions {
  std::string account_id;
  std::vector<Position> positions;
};
struct Instruments {
  std::vector<Instrument> instruments;
};
struct PriceUpdate {
  PriceQuote quote;
};
struct ShortLocateDestinations {
  std::vector<std::string> destinations;
};
struct Heartbeat {};
// The connection's status text as the page shows it ("Connected", or what is wrong with the connection).
struct StatusText {
  std::string text;
};
}  // namespace update

using BrokerUpdate = std::variant<update::Accounts, update::AccountSwitched, update::AccountMetrics, update::Orders,
                                  update::Positions, update::Instruments, update::PriceUpdate,
                                  update::ShortLocateDestinations, update::Heartbeat, update::StatusText>;

}  // namespace ostrevan
