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
}  // namespace update

using BrokerUpdate = std::variant<update::Accounts, update::AccountSwitched, update::AccountMetrics, update::Orders,
                                  update::Positions, update::Instruments, update::PriceUpdate,
                                  update::ShortLocateDestinations, update::Heartbeat>;

}  // namespace ostrevan
