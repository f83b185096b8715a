#pragma once
// TwsClient: our client for the TWS API socket protocol, on one connection to TWS or IB Gateway.
//
// Held as a shared handle: every thread that issues requests keeps a copy while it works. Dropping the last
// handle closes the socket and ends every open subscription and every waiting request (their queues close
// with the reason "IBKR client disconnected"), so no thread waits on a dead connection.
//
// All operations may be called from any thread, several at once: requests with an id are multiplexed by
// that id; the requests TWS answers without an id (positions, all open orders) are serialised inside the
// client, one of each kind in flight; account summaries are serialised too and always reuse one request id
// (TWS limits the summary subscriptions and is reported to count every id ever used), each fetch cancelling
// its subscription at its end. Blocking operations wait for TWS's end marker, an error naming the request, or
// the end of the connection; they have no time-out of their own. Errors are texts (TwsError).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "broker/outbound_pacer.hpp"
#include "ibkr/tws/messages.hpp"
#include "ibkr/tws/requests.hpp"
#include "ibkr/tws/subscription.hpp"
#include "ibkr/tws/wire.hpp"

namespace ostrevan::ibkr::tws {

class Connection;

// How a connect fails when TWS closes the socket right after its version reply and the session start, as
// some versions do for a client id already in use (others send error 326).
inline constexpr std::string_view session_start_closed_text =
    "connection reset: TWS/Gateway closed the connection right after the session start";

struct ClientOptions {
  // Bound on connect + version exchange + first next-valid-id. TWS may hold a new connection until the
  // user accepts it in a dialog, so this is generous.
  std::chrono::milliseconds handshake_timeout{30'000};
  // TWS wants at least a second between two symbol searches; a faster one waits its turn.
  std::chrono::milliseconds symbol_search_spacing{1'000};
  // Bound on the wait for the answer to one request (the fetches, a search, contract details, a cancel's
  // confirmation): a gateway that stops answering while its socket stays open must not hold a caller for good.
  std::chrono::milliseconds reply_timeout{30'000};
  // How long a placement waits for TWS's first word on the new order: a rejection (error 201 and the like)
  // comes as an error message alone, which no order update ever carries to the page.
  std::chrono::milliseconds placement_wait{2'000};
};

class TwsClient {
 public:
  // Connects to host:port, announces the versions 100..176 and refuses a server outside them, starts the API
  // session with `client_id` and waits for the first next valid order id. Errors: the socket's error text
  // ("Connection refused" ...), "connection reset: ..." when TWS closes the socket during the handshake
  // (session_start_closed_text when it does so right after the session start: a duplicate client id on some
  // versions), "TWS error 326: ...", "TWS/IB Gateway too old (server version N, need
  // 176)", a handshake time-out.
  // With a `pacer`, every message after the handshake waits its turn there (orders and cancels in its trading
  // lane), and the connection's end shuts it down. Without one, messages go out as they are sent.
  static TwsResult<std::shared_ptr<TwsClient>> connect(const std::string& host, const std::string& port,
                                                       std::int32_t client_id, const ClientOptions& options = {},
                                                       std::shared_ptr<OutboundPacer> pacer = nullptr);
  ~TwsClient();
  TwsClient(const TwsClient&) = delete;
  TwsClient& operator=(const TwsClient&) = delete;

  std::int32_t server_version() const { return server_version_; }
  const std::string& connection_time() const { return connection_time_; }
  std::int32_t client_id() const { return client_id_; }
  bool is_connected() const;
  // When bytes last came from TWS (steady clock): the liveness watch's measure.
  std::chrono::steady_clock::time_point last_read() const;
  // Ends the connection with `reason` (every waiting request and subscription ends with it).
  void close(const std::string& reason);
  // The bound on one request's answer (ClientOptions::reply_timeout).
  std::chrono::milliseconds reply_timeout() const { return reply_timeout_; }
  std::chrono::milliseconds placement_wait() const { return placement_wait_; }

  // Order ids: from TWS's next valid id on, each call a new one (atomic). Request ids: a separate range from
  // 1,000,000,000 up, so an error's id never names both an order and a request.
  std::int32_t next_order_id();
  std::int32_t next_request_id();

  TwsResult<std::vector<std::string>> managed_accounts();
  // Every position of every account of the login, up to TWS's end marker; the subscription is cancelled then,
  // unless a positions stream keeps it open.
  TwsResult<std::vector<PositionMessage>> positions();
  // The positions subscription kept open: every report TWS pushes (the first answer up to its end marker,
  // then each change) until the subscription is dropped, which cancels it when it was the last stream.
  TwsResult<std::unique_ptr<Subscription>> position_updates();
  // Asks TWS for the whole list again on the open subscription (answered on every positions stream).
  TwsResult<void> request_positions();
  // A liveness probe: TWS answers with the current time (delivered on the order streams).
  TwsResult<void> request_current_time();
  // The open-order and order-status messages of TWS's snapshot of all open orders, in arrival order.
  TwsResult<std::vector<Incoming>> all_open_orders();
  TwsResult<std::vector<AccountSummaryRow>> account_summary(const std::string& group, const std::string& tags);

  // The order-update stream: every open order, order status, execution and commission report TWS pushes
  // on this connection from now until the connection ends (the answers to all_open_orders go to that
  // request instead).
  TwsResult<std::unique_ptr<Subscription>> order_updates();
  // Profit-and-loss updates for an account; dropping the subscription sends the cancel.
  TwsResult<std::unique_ptr<Subscription>> pnl(std::int32_t req_id, const std::string& account,
                                               const std::string& model_code);

  // Sends the order and returns at once (no acknowledgement is awaited). With a pacer it returns once the
  // order left the queue, or fails with outbound_cancelled_text / outbound_closed_text when it never did.
  TwsResult<void> place_order(std::int32_t order_id, const StockContract& contract, const OrderTicket& order,
                              const std::string& account);
  // Sends the cancel; the subscription carries the order statuses and errors for that order id.
  TwsResult<std::unique_ptr<Subscription>> cancel_order(std::int32_t order_id);
  // As place_order, and hands back the messages TWS sends about this order id from then on (its open order,
  // statuses and errors), for a caller that wants the first answer.
  TwsResult<std::unique_ptr<Subscription>> place_order_watched(std::int32_t order_id, const StockContract& contract,
                                                               const OrderTicket& order, const std::string& account);

  // Takes the next order id and sends the order in one step (see Connection::send_next_order), so orders
  // placed from several threads reach TWS in the order of their ids. Hands back the id and the messages
  // TWS sends about it from then on (open order, statuses, errors).
  struct PlacedOrder {
    std::int32_t order_id = 0;
    std::unique_ptr<Subscription> watch;
  };
  TwsResult<PlacedOrder> place_next_order(const Contract& contract, const OrderTicket& order,
                                          const std::string& account);

  TwsResult<std::vector<ContractDescription>> matching_symbols(const std::string& pattern);
  TwsResult<std::vector<ContractDetailsMessage>> contract_details(const StockContract& contract);
  TwsResult<std::vector<ContractDetailsMessage>> contract_details_by_id(std::int32_t con_id);

  // Streaming quotes for one contract under `req_id`, delivered (with the errors for that id) into `sink`,
  // which several market-data requests may share. Dropping the subscription sends the cancel.
  TwsResult<std::unique_ptr<Subscription>> market_data(std::int32_t req_id, const StockContract& contract,
                                                       std::shared_ptr<MessageQueue> sink);
  TwsResult<std::unique_ptr<Subscription>> market_data(std::int32_t req_id, const Contract& contract,
                                                       std::shared_ptr<MessageQueue> sink);
  // A queue that closes when the connection does.
  std::shared_ptr<MessageQueue> make_sink();
  TwsResult<void> set_market_data_type(std::int32_t type);

  // The connection itself, for the decoder benchmark and the connector's tests.
  Connection& connection() { return *connection_; }

 private:
  TwsClient() = default;
  TwsResult<std::vector<Incoming>> collect_by_id(std::int32_t req_id, TwsResult<std::string> frame, int end_id);

  std::shared_ptr<Connection> connection_;
  std::int32_t server_version_ = 0;
  std::string connection_time_;
  std::int32_t client_id_ = 0;
  std::atomic<std::int32_t> next_request_id_{first_request_id};
  std::int32_t summary_req_id_ = 0;
  std::mutex positions_mutex_;
  std::mutex open_orders_mutex_;
  std::mutex summary_mutex_;
  std::mutex accounts_mutex_;
  std::mutex search_mutex_;
  std::chrono::milliseconds search_spacing_{0};
  std::chrono::milliseconds reply_timeout_{30'000};
  std::chrono::milliseconds placement_wait_{2'000};
  std::chrono::steady_clock::time_point last_search_{};
};

// The text TWS gave for a failed request: "TWS error <code>: <text>".
std::string error_text(const ErrorMessage& e);
// A notice as the trader reads it: "TWS notice <code>: <text>".
std::string notice_text(const ErrorMessage& e);

}  // namespace ostrevan::ibkr::tws
