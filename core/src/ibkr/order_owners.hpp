#pragma once
// Which API clients hold an order of each TWS order id, as the connector has seen them. TWS order ids are
// unique only per client id (another client's order 12 and ours are two orders), and TWS cancels by order id
// within the client id that sends the cancel: the cancel guard uses this to refuse a bare order id that names
// only another client's order. Kept by client id and order id together, so no client's order hides another's.
// Orders entered by hand in TWS (order id 0, or negative once bound by client 0) are not kept. Thread-safe.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

namespace ostrevan::ibkr {

class OrderOwners {
 public:
  void remember(std::int32_t client_id, std::int32_t order_id) {
    if (order_id <= 0) return;
    std::lock_guard lock(mutex_);
    owners_[order_id].insert(client_id);
  }
  // The API clients that hold an order with this id, lowest first.
  std::vector<std::int32_t> clients_of(std::int32_t order_id) const {
    std::lock_guard lock(mutex_);
    const auto it = owners_.find(order_id);
    if (it == owners_.end()) return {};
    return {it->second.begin(), it->second.end()};
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::int32_t, std::set<std::int32_t>> owners_;
};

}  // namespace ostrevan::ibkr
