#pragma once
// DxTradeBroker: the connector's Broker, carrying out each operation as REST requests below the base URL
// with the session of the connection (cookie jar, CSRF token, tracking id).
//
// Every operation blocks its caller until the platform answers and may run on several threads at once:
// the cookie jar and the account id sit behind their own locks (the account switch holds the jar's lock
// for its whole request); everything else is read-only after construction.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "broker/broker.hpp"
#include "broker/outbound_pacer.hpp"
#include "dxtrade/platform/cookie_jar.hpp"
#include "dxtrade/platform/http_agent.hpp"
#include "dxtrade/platform/request_bodies.hpp"

namespace ostrevan::dxtrade {

// What a connect hands the broker: the platform session of one connection.
struct BrokerSession {
  std::string base_url;  // trailing "/" removed
  std::shared_ptr<HttpAgent> agent;
  CookieJar jar;
  std::string csrf_token;
  std::string tracking_id;
  std::optional<std::string> account_id;
  RandomSource random = system_random();
  // When set, each trading request (an order's pre-check and the order, a cancel, a close) waits its turn
  // in this pacer's trading lane; disconnect shuts it down. Null: requests go out at once.
  std::shared_ptr<OutboundPacer> pacer;
};

class DxTradeBroker final : public Broker {
 public:
  explicit DxTradeBroker(BrokerSession session);

  BrokerResult<std::string> place_order(const OrderTicket& order) override;
  BrokerResult<std::string> cancel_order(const std::string& account_id, const std::string& order_chain_id) override;
  BrokerResult<std::string> close_position(const std::string& position_code, const std::string& symbol) override;
  BrokerResult<std::vector<SymbolMatch>> search_symbols(const std::string& text) override;
  BrokerResult<Instrument> get_instrument_info(const std::string& symbol) override;
  BrokerResult<void> switch_account(const std::string& account_id) override;
  BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) override;
  BrokerResult<std::vector<Position>> get_positions() override;
  BrokerResult<std::vector<Order>> get_orders() override;
  std::string broker_name() const override;
  BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override;
  void disconnect() noexcept override;
  // False: the platform sends positions and orders over the push stream only (at its start, then on change);
  // get_positions and get_orders have no endpoint and return empty lists.
  bool fetches_positions_and_orders() const override { return false; }

  // For tests and diagnostics.
  std::optional<std::string> account_id() const;
  std::string jar_header_value() const;
  const std::string& tracking_id() const noexcept { return tracking_id_; }
  const std::string& csrf_token() const noexcept { return csrf_token_; }

 private:
  boost::system::result<HttpReply, HttpFailure> send(std::string_view method, const std::string& url,
                                                     const std::optional<std::string>& body);
  // The reply text of an operation that returns it: HTTP kind for failures, IO kind for an unreadable body.
  BrokerResult<std::string> reply_text(std::string_view method, const std::string& url,
                                       const std::optional<std::string>& body);
  // Waits for a trading request's turn; the error when it never comes (cancelled, disconnected).
  std::optional<BrokerError> wait_turn(std::optional<QueuedOrder> order = std::nullopt,
                                       OutboundLane lane = OutboundLane::trading);

  const std::string base_url_;
  const std::shared_ptr<HttpAgent> agent_;
  const std::string csrf_token_;
  const std::string tracking_id_;
  const RandomSource random_;
  const std::shared_ptr<OutboundPacer> pacer_;

  mutable std::mutex jar_mutex_;
  CookieJar jar_;
  mutable std::mutex account_mutex_;
  std::optional<std::string> account_id_;
};

}  // namespace ostrevan::dxtrade
