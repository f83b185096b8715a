#pragma once
// Which API client placed each order the connector has shown, by the order's key text. TWS lets a client
// cancel only its own orders, and an order id names an order only together with its client id: the cancel
// guard uses this to refuse a cancel that would reach another order. Thread-safe.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace ostrevan::ibkr {

class OrderOwners {
 public:
  void remember(const std::string& key, std::int32_t client_id) {
    std::lock_guard lock(mutex_);
    owners_[key] = client_id;
  }
  std::optional<std::int32_t> owner(const std::string& key) const {
    std::lock_guard lock(mutex_);
    if (auto it = owners_.find(key); it != owners_.end()) return it->second;
    return std::nullopt;
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::int32_t> owners_;
};

}  // namespace ostrevan::ibkr
