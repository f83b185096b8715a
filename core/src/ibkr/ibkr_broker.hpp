#pragma once
// IbkrBroker: the connector object of one IBKR session, shared by the shell and the three update threads.
//
// It holds the TWS client in a slot behind a mutex (held only to copy or take the handle), the current
// account behind a reader-writer lock, and the shutdown flag. Every operation runs on its caller's thread on
// a copied client handle; several may run at once. After disconnect every operation that needs the client
// fails with "IBKR client disconnected".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "broker/broker.hpp"
#include "ibkr/order_owners.hpp"
#include "ibkr/quote_feed.hpp"
#include "ibkr/tws/client.hpp"

namespace ostrevan::ibkr {

class IbkrBroker : public Broker {
 public:
  IbkrBroker(std::shared_ptr<tws::TwsClient> client, std::string account,
             std::shared_ptr<OrderOwners> owners = std::make_shared<OrderOwners>());
  ~IbkrBroker() override;

  // A copy of the client handle, or "IBKR client disconnected".
  BrokerResult<std::shared_ptr<tws::TwsClient>> client_handle() const;
  std::string current_account() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  OrderOwners& owners() { return *owners_; }
  std::int32_t own_client_id() const { return own_client_id_; }
  // Where quotes and account switches go once the update threads run (set by the stream start).
  void set_update_sender(Sender<BrokerUpdate> sender);

  BrokerResult<std::string> place_order(const std::string& symbol, const std::string& side,
                                        const std::string& order_type, double quantity, std::optional<double> price,
                                        const std::string& tif, std::optional<std::string> position_effect,
                                        std::optional<std::string> instrument_id) override;
  BrokerResult<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
  BrokerResult<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  BrokerResult<std::vector<SymbolMatch>> search_symbols(const std::string& text) override;
  BrokerResult<Instrument> get_instrument_info(const std::string& symbol) override;
  BrokerResult<void> switch_account(const std::string& account_id) override;
  BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  BrokerResult<std::vector<Position>> get_positions() override;
  BrokerResult<std::vector<Order>> get_orders() override;
  std::string broker_name() const override { return "ibkr"; }
  BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  void disconnect() noexcept override;

 private:
  mutable std::mutex client_mutex_;
  std::shared_ptr<tws::TwsClient> client_;
  mutable std::shared_mutex account_mutex_;
  std::string account_;
  std::optional<Sender<BrokerUpdate>> switches_;  // under account_mutex_; gone at disconnect
  std::shared_ptr<std::atomic<bool>> shutdown_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<OrderOwners> owners_;
  std::int32_t own_client_id_ = 0;
  std::unique_ptr<QuoteFeed> quotes_;
};

// Reads an order chain id as a signed 32-bit decimal: optional "+" or "-", then digits only, in range.
std::optional<std::int32_t> parse_order_id(const std::string& text);

}  // namespace ostrevan::ibkr
