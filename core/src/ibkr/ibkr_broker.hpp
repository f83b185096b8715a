#pragma once
// IbkrBroker: the connector object of one IBKR session, shared by the shell and the three update threads.
//
// It holds the TWS client in a slot behind a mutex (held only to copy or take the handle), the current
// account behind a reader-writer lock, and the shutdown flag. Every operation runs on its caller's thread on
// a copied client handle; several may run at once. After disconnect every operation that needs the client
// fails with "IBKR client disconnected".

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "broker/broker.hpp"
#include "ibkr/order_book.hpp"
#include "ibkr/order_owners.hpp"
#include "ibkr/quote_feed.hpp"
#include "ibkr/tws/client.hpp"

namespace ostrevan::ibkr {

class IbkrBroker : public Broker {
 public:
  IbkrBroker(std::shared_ptr<tws::TwsClient> client, std::string account,
             std::shared_ptr<OrderOwners> owners = std::make_shared<OrderOwners>(),
             std::shared_ptr<OrderBook> orders = std::make_shared<OrderBook>());
  ~IbkrBroker() override;

  // A copy of the client handle, or "IBKR client disconnected".
  BrokerResult<std::shared_ptr<tws::TwsClient>> client_handle() const;
  std::string current_account() const;
  const std::shared_ptr<std::atomic<bool>>& shutdown_flag() const { return shutdown_; }
  OrderOwners& owners() { return *owners_; }
  OrderBook& order_book() { return *orders_; }
  std::int32_t own_client_id() const { return own_client_id_; }
  // Where quotes and account switches go once the update threads run (set by the stream start).
  void set_update_sender(Sender<BrokerUpdate> sender);

  // The connection's status text is made of notes (TWS lost its link, positions could not be refreshed, the
  // client id used ...), each set or cleared by its key; without notes it is "Connected". A change reaches
  // the page as a StatusText update once the streams run. `base` is the note kept when no other is set.
  void set_status_note(const std::string& key, std::optional<std::string> text);
  void set_base_status(std::string text);
  std::string status_text() const;

  // Asked for by the order stream after TWS lost and regained its link with data lost (1101): every
  // market-data line, the P&L stream (and with it the summary) and the positions are asked for again.
  void resubscribe_after_data_loss();
  // Bumped whenever the P&L stream must be opened anew (an account switch, 1101); the P&L thread follows it.
  std::uint64_t pnl_generation() const { return pnl_generation_.load(); }
  // Set when the positions must be asked for again at once; the position thread takes it.
  bool take_positions_refresh() { return positions_refresh_.exchange(false); }
  // Ends the connection for `reason`: the page is told why (status text), then the connection closes.
  void end_connection(const std::string& reason);

  // Contracts the connector has seen in positions, by conId: what an order for that instrument trades.
  void remember_contract(const tws::Contract& contract);
  std::optional<tws::Contract> known_contract(std::int32_t con_id) const;

  BrokerResult<std::string> place_order(const OrderTicket& order) override;
  BrokerResult<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
  BrokerResult<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  BrokerResult<std::vector<SymbolMatch>> search_symbols(const std::string& text) override;
  BrokerResult<Instrument> get_instrument_info(const std::string& symbol) override;
  // With an instrument id (a conId): that contract's own details (its tick, size step, multiplier), not the
  // stock of its symbol.
  BrokerResult<Instrument> get_contract_info(const std::string& symbol,
                                             const std::optional<std::string>& instrument_id) override;
  // Streams the quotes of the options and futures `account` holds (by conId, each under its local symbol),
  // and stops those no longer held. Called by the position thread with every list it publishes.
  void hold_position_quotes(const std::vector<tws::PositionMessage>& positions, const std::string& account);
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
  std::shared_ptr<OrderBook> orders_;
  std::int32_t own_client_id_ = 0;
  std::unique_ptr<QuoteFeed> quotes_;
  void publish_status_locked();
  std::string status_text_locked() const;
  mutable std::mutex status_mutex_;
  std::map<std::string, std::string> status_notes_;
  std::string base_status_ = "Connected";
  std::string published_status_;
  std::atomic<std::uint64_t> pnl_generation_{0};
  std::atomic<bool> positions_refresh_{false};
  mutable std::mutex contracts_mutex_;
  std::map<std::int32_t, tws::Contract> contracts_;

  // The contract an order trades: a SMART/USD stock by symbol, or, with an instrument id, that very contract.
  BrokerResult<tws::Contract> order_contract(tws::TwsClient& client, const std::string& symbol,
                                             const std::optional<std::string>& instrument_id);
  // The contract of conId `con_id` as an order or a quote request names it (its exchange asked of TWS once when
  // the positions did not give it); refused when it is not a contract of `symbol` or not one this connector trades.
  BrokerResult<tws::Contract> tradable_contract(tws::TwsClient& client, const std::string& symbol, std::int32_t con_id);
};

// The status text the page shows while the positions could not be refreshed (the last list stays).
inline constexpr const char* positions_not_refreshed_text =
    "Positions could not be refreshed from TWS; the list shown may be out of date";

// Reads an order chain id as a signed 32-bit decimal: optional "+" or "-", then digits only, in range.
std::optional<std::int32_t> parse_order_id(const std::string& text);

}  // namespace ostrevan::ibkr
