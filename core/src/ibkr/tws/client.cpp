/*
 * Turns typed calls into TWS requests over one Connection and hands the answers back either as
 * whole lists or as Subscription objects that stay open. A fetch registers a queue for its answer,
 * sends the encoded frame, then reads the queue until an end marker, an error or a time-out, while
 * the connection's reader thread fills it. Registration comes before sending, so that even an
 * immediate answer finds its queue. List fetches whose answers carry no id take turns under a
 * mutex per kind. Subscriptions hold the connection by weak pointer, so they neither keep it alive
 * nor touch it once it is gone.
 */
#include "ibkr/tws/client.hpp"

#include <thread>

#include "ibkr/tws/connection.hpp"
#include "ibkr/tws/error_codes.hpp"

namespace ostrevan::ibkr::tws {

namespace {
constexpr const char* disconnected_text = "IBKR client disconnected";

template <class T>
bool is(const Incoming& m) {
  return std::holds_alternative<T>(m);
}

// The order as the outbound queue lists it while it waits: under the contract's own symbol, at the price
// the frame carries.
QueuedOrder queued_order(const Contract& contract, const OrderTicket& order) {
  // The ticket is copied whole and then overwritten in two fields, so the waiting list follows the
  // contract and the wire price even where the ticket differs. The frame itself is encoded from
  // the caller's unchanged ticket.
  QueuedOrder queued{{}, order};
  queued.order.symbol = contract.symbol;
  queued.order.price = tws_limit_price(order);
  return queued;
}
}  // namespace

std::string error_text(const ErrorMessage& e) { return "TWS error " + std::to_string(e.code) + ": " + e.text; }
std::string notice_text(const ErrorMessage& e) { return "TWS notice " + std::to_string(e.code) + ": " + e.text; }

std::string no_answer_text(std::chrono::milliseconds bound) {
  // Whole seconds by integer division: 30'000 ms reads "30 s", 1'500 ms reads "1 s", and anything
  // under 1'000 ms reads "0 s".
  return "no answer from TWS/Gateway within " + std::to_string(bound.count() / 1000) + " s";
}

// The next message of a request's answer; an error when the connection ended or nothing came in time.
TwsResult<Incoming> next_reply(MessageQueue& queue, std::chrono::milliseconds bound) {
  auto m = queue.pop_for(bound);
  if (m) return std::move(*m);
  // An empty pop has two possible causes. The closed queue is asked first, because its reason says
  // more than a time-out text would.
  if (queue.closed()) return TwsError{queue.reason()};
  return TwsError{no_answer_text(bound)};
}

TwsResult<std::shared_ptr<TwsClient>> TwsClient::connect(const std::string& host, const std::string& port,
                                                         std::int32_t client_id, const ClientOptions& options,
                                                         std::shared_ptr<OutboundPacer> pacer) {
  auto connection = std::make_shared<Connection>();
  // Set before the reader thread starts, which reads it when the connection closes.
  if (pacer) connection->set_pacer(std::move(pacer));
  // Blocks until the handshake has succeeded, failed or timed out. A failed open() has already
  // closed the connection, so the join() below only waits for the reader thread to wind down.
  auto hello = connection->open(host, port, client_id, options.handshake_timeout);
  if (!hello) {
    connection->join();
    return hello.error();
  }
  // The constructor is private, so std::make_shared cannot reach it. The client is built only
  // after a good handshake, which is why the other methods use connection_ without a null check.
  std::shared_ptr<TwsClient> client(new TwsClient());
  client->connection_ = std::move(connection);
  client->server_version_ = hello->server_version;
  client->connection_time_ = hello->connection_time;
  client->client_id_ = client_id;
  // Taken once and kept for the client's life, so all account summaries share one id;
  // summary_mutex_ keeps two of them from using it at the same time.
  client->summary_req_id_ = client->next_request_id();
  client->search_spacing_ = options.symbol_search_spacing;
  client->reply_timeout_ = options.reply_timeout;
  client->placement_wait_ = options.placement_wait;
  return client;
}

TwsClient::~TwsClient() {
  // The order matters: close() ends the waiting queues and posts the teardown that lets the reader
  // thread's loop run out, and only then can join() return.
  connection_->close(disconnected_text);
  connection_->join();
}

bool TwsClient::is_connected() const { return connection_->is_open(); }
std::chrono::steady_clock::time_point TwsClient::last_read() const { return connection_->last_read(); }
void TwsClient::close(const std::string& reason) { connection_->close(reason); }

std::int32_t TwsClient::next_order_id() { return connection_->take_order_id(); }
std::int32_t TwsClient::next_request_id() { return next_request_id_.fetch_add(1); }

TwsResult<std::vector<std::string>> TwsClient::managed_accounts() {
  std::lock_guard serial(accounts_mutex_);
  auto queue = connection_->add_accounts_watch();
  // Takes the watch out on every return path. It is declared after the lock and the queue, so it
  // runs before either is released.
  struct Remove {
    Connection& c;
    std::shared_ptr<MessageQueue>& q;
    ~Remove() { c.remove_accounts_watch(q); }
  } remove{*connection_, queue};
  if (auto sent = connection_->send(encode_req_managed_accounts()); !sent) return sent.error();
  auto m = next_reply(*queue, reply_timeout_);
  if (!m) return m.error();
  // The unchecked std::get holds because dispatch() puts nothing but ManagedAccounts into an
  // accounts watch.
  return std::get<ManagedAccounts>(*m).accounts;
}

TwsResult<std::vector<PositionMessage>> TwsClient::positions() {
  // The connection has a single slot for a positions collector; a second fetch running alongside
  // would replace the first one's queue and leave it to time out.
  std::lock_guard serial(positions_mutex_);
  auto queue = connection_->set_positions_collector();
  struct Clear {
    Connection& c;
    ~Clear() { c.clear_positions_collector(); }
  } clear{*connection_};
  if (auto sent = connection_->send(encode_req_positions()); !sent) return sent.error();
  std::vector<PositionMessage> out;
  while (true) {
    // The bound covers the gap before each message, not the whole fetch, so a long list may take
    // longer than reply_timeout_ as long as it keeps coming.
    auto m = next_reply(*queue, reply_timeout_);
    if (!m) return m.error();
    if (is<PositionEnd>(*m)) break;
    out.push_back(std::move(std::get<PositionMessage>(*m)));
  }
  // The subscription would go on reporting changes; this was a one-time fetch (unless a stream wants them).
  if (!connection_->has_position_streams()) (void)connection_->send(encode_cancel_positions());
  return out;
}

TwsResult<std::unique_ptr<Subscription>> TwsClient::position_updates() {
  if (!connection_->is_open()) return TwsError{connection_->close_reason()};
  auto queue = connection_->add_position_stream();
  if (auto sent = connection_->send(encode_req_positions()); !sent) {
    // No Subscription exists yet to undo the registration, so the failure path has to do it by
    // hand.
    connection_->remove_position_stream(queue);
    return sent.error();
  }
  std::weak_ptr<Connection> weak = connection_;
  return std::make_unique<Subscription>(queue, [weak, queue] {
    if (auto c = weak.lock()) {
      // remove_position_stream() returns true when no stream is left. With two streams open,
      // dropping the first sends nothing and dropping the second sends the cancel.
      if (c->remove_position_stream(queue) && c->is_open()) (void)c->send(encode_cancel_positions());
    }
  });
}

TwsResult<void> TwsClient::request_positions() { return connection_->send(encode_req_positions()); }
TwsResult<void> TwsClient::request_current_time() { return connection_->send(encode_req_current_time()); }

TwsResult<std::vector<Incoming>> TwsClient::all_open_orders() {
  std::lock_guard serial(open_orders_mutex_);
  // While this collector is set, dispatch() diverts open-order and status messages here instead of
  // to the order streams, so the guard below must clear it on every path or the streams would stay
  // silent.
  auto queue = connection_->set_open_orders_collector();
  struct Clear {
    Connection& c;
    ~Clear() { c.clear_open_orders_collector(); }
  } clear{*connection_};
  if (auto sent = connection_->send(encode_req_all_open_orders()); !sent) return sent.error();
  std::vector<Incoming> out;
  while (true) {
    auto m = next_reply(*queue, reply_timeout_);
    if (!m) return m.error();
    if (is<OpenOrderEnd>(*m)) break;
    out.push_back(std::move(*m));
  }
  return out;
}

// Shared fetch for answers that carry a request id: gathers the messages for req_id until the one
// that end_id stands for. The frame may arrive as an encoding error; send() then returns that
// error and the guard takes the registration out again.
TwsResult<std::vector<Incoming>> TwsClient::collect_by_id(std::int32_t req_id, TwsResult<std::string> frame,
                                                          int end_id) {
  auto queue = connection_->add_request(req_id);
  struct Remove {
    Connection& c;
    std::int32_t id;
    ~Remove() { c.remove_request(id); }
  } remove{*connection_, req_id};
  if (auto sent = connection_->send(std::move(frame)); !sent) return sent.error();
  std::vector<Incoming> out;
  while (true) {
    auto m = next_reply(*queue, reply_timeout_);
    if (!m) return m.error();
    if (const auto* e = std::get_if<ErrorMessage>(&*m)) {
      // A notice under this id does not end the request; it is skipped, and the wait for the next
      // message starts afresh with the full bound.
      if (is_notice(*e)) continue;
      return TwsError{error_text(*e)};
    }
    const bool end = (end_id == in_id::account_summary_end && is<AccountSummaryEnd>(*m)) ||
                     (end_id == in_id::contract_data_end && is<ContractDetailsEnd>(*m));
    // Two kinds of ending: an end marker carries no data and is left out of the result, while a
    // symbol search is answered by one message that is both data and end, so it is stored before
    // the loop stops.
    const bool single = end_id == in_id::symbol_samples && is<SymbolSamples>(*m);
    if (end) break;
    out.push_back(std::move(*m));
    if (single) break;
  }
  return out;
}

TwsResult<std::vector<AccountSummaryRow>> TwsClient::account_summary(const std::string& group,
                                                                     const std::string& tags) {
  std::lock_guard serial(summary_mutex_);
  auto rows = collect_by_id(summary_req_id_, encode_req_account_summary(summary_req_id_, group, tags),
                            in_id::account_summary_end);
  // Always cancel, also after a failure: TWS keeps very few summary subscriptions.
  (void)connection_->send(encode_cancel_account_summary(summary_req_id_));
  if (!rows) return rows.error();
  std::vector<AccountSummaryRow> out;
  out.reserve(rows->size());
  for (auto& m : *rows) {
    if (auto* r = std::get_if<AccountSummaryRow>(&m)) out.push_back(std::move(*r));
  }
  return out;
}

TwsResult<std::unique_ptr<Subscription>> TwsClient::order_updates() {
  if (!connection_->is_open()) return TwsError{connection_->close_reason()};
  // Nothing is sent here: the stream only joins the listeners that dispatch() serves, so it hears
  // what arrives from now on and no earlier state.
  auto queue = connection_->add_order_stream();
  std::weak_ptr<Connection> weak = connection_;
  return std::make_unique<Subscription>(queue, [weak, queue] {
    if (auto c = weak.lock()) c->remove_order_stream(queue);
  });
}

TwsResult<std::unique_ptr<Subscription>> TwsClient::pnl(std::int32_t req_id, const std::string& account,
                                                        const std::string& model_code) {
  // The caller chooses req_id and must keep it distinct from ids in use: registering an id again
  // replaces the queue that was there.
  auto queue = connection_->add_request(req_id);
  if (auto sent = connection_->send(encode_req_pnl(req_id, account, model_code)); !sent) {
    connection_->remove_request(req_id);
    return sent.error();
  }
  std::weak_ptr<Connection> weak = connection_;
  return std::make_unique<Subscription>(queue, [weak, req_id] {
    if (auto c = weak.lock()) {
      // Unregistered before the cancel goes out, so updates still on their way find no queue and
      // are dropped.
      c->remove_request(req_id);
      if (c->is_open()) (void)c->send(encode_cancel_pnl(req_id));
    }
  });
}

TwsResult<void> TwsClient::place_order(std::int32_t order_id, const StockContract& contract, const OrderTicket& order,
                                       const std::string& account) {
  return connection_->send_trading(encode_place_order(order_id, contract, order, account),
                                   queued_order(contract_of(contract), order));
}

TwsResult<std::unique_ptr<Subscription>> TwsClient::place_order_watched(std::int32_t order_id,
                                                                        const StockContract& contract,
                                                                        const OrderTicket& order,
                                                                        const std::string& account) {
  // Encoding comes first, so an order that cannot be encoded fails before a watch is registered
  // for it.
  auto frame = encode_place_order(order_id, contract, order, account);
  if (!frame) return frame.error();
  auto queue = connection_->add_order_watch(order_id);
  if (auto sent = connection_->send_trading(std::move(frame), queued_order(contract_of(contract), order)); !sent) {
    connection_->remove_order_watch(order_id, queue);
    return sent.error();
  }
  std::weak_ptr<Connection> weak = connection_;
  // The queue is captured along with the id because several watches may exist for one order, and
  // only this one may be removed.
  return std::make_unique<Subscription>(queue, [weak, order_id, queue] {
    if (auto c = weak.lock()) c->remove_order_watch(order_id, queue);
  });
}

TwsResult<TwsClient::PlacedOrder> TwsClient::place_next_order(const Contract& contract, const OrderTicket& order,
                                                              const std::string& account) {
  // The encoder is handed over as a function because the id is not known yet: the connection draws
  // it, encodes and submits under one lock, and registers the watch before the frame can leave.
  auto sent = connection_->send_next_order(
      [&](std::int32_t id) { return encode_place_order(id, contract, order, account); }, queued_order(contract, order));
  if (!sent) return sent.error();
  std::weak_ptr<Connection> weak = connection_;
  PlacedOrder out;
  out.order_id = sent->order_id;
  out.watch = std::make_unique<Subscription>(sent->watch, [weak, id = sent->order_id, queue = sent->watch] {
    if (auto c = weak.lock()) c->remove_order_watch(id, queue);
  });
  return out;
}

TwsResult<std::unique_ptr<Subscription>> TwsClient::cancel_order(std::int32_t order_id) {
  auto frame = encode_cancel_order(order_id);
  if (!frame) return frame.error();
  auto queue = connection_->add_order_watch(order_id);
  // Sent without a QueuedOrder, so with a pacer this returns once the cancel is submitted, not
  // once it has left. The outcome is heard on the watch.
  if (auto sent = connection_->send_trading(std::move(frame)); !sent) {
    connection_->remove_order_watch(order_id, queue);
    return sent.error();
  }
  std::weak_ptr<Connection> weak = connection_;
  return std::make_unique<Subscription>(queue, [weak, order_id, queue] {
    if (auto c = weak.lock()) c->remove_order_watch(order_id, queue);
  });
}

TwsResult<std::vector<ContractDescription>> TwsClient::matching_symbols(const std::string& pattern) {
  // Held through the sleep and the answer, so searches run strictly one after another and
  // last_search_ needs no other guard.
  std::lock_guard serial(search_mutex_);
  // Spacing counts from send to send. With 1'000 ms, a search asked for 300 ms after the last one
  // sleeps 700 ms; if the last one's answer took 1'400 ms, the next goes out at once.
  const auto earliest = last_search_ + search_spacing_;
  if (std::chrono::steady_clock::now() < earliest) std::this_thread::sleep_until(earliest);
  last_search_ = std::chrono::steady_clock::now();
  const std::int32_t id = next_request_id();
  auto got = collect_by_id(id, encode_req_matching_symbols(id, pattern), in_id::symbol_samples);
  if (!got) return got.error();
  std::vector<ContractDescription> out;
  for (auto& m : *got) {
    if (auto* s = std::get_if<SymbolSamples>(&m)) out = std::move(s->contracts);
  }
  return out;
}

TwsResult<std::vector<ContractDetailsMessage>> TwsClient::contract_details(const StockContract& contract) {
  const std::int32_t id = next_request_id();
  auto got = collect_by_id(id, encode_req_contract_details(id, contract), in_id::contract_data_end);
  if (!got) return got.error();
  // One contract description can match several contracts, hence a list; an end marker with no
  // details before it gives an empty list, not an error.
  std::vector<ContractDetailsMessage> out;
  for (auto& m : *got) {
    if (auto* d = std::get_if<ContractDetailsMessage>(&m)) out.push_back(std::move(*d));
  }
  return out;
}

TwsResult<std::vector<ContractDetailsMessage>> TwsClient::contract_details_by_id(std::int32_t con_id) {
  const std::int32_t id = next_request_id();
  auto got = collect_by_id(id, encode_req_contract_details_by_id(id, con_id), in_id::contract_data_end);
  if (!got) return got.error();
  std::vector<ContractDetailsMessage> out;
  for (auto& m : *got) {
    if (auto* d = std::get_if<ContractDetailsMessage>(&m)) out.push_back(std::move(*d));
  }
  return out;
}

std::shared_ptr<MessageQueue> TwsClient::make_sink() { return connection_->add_sink(); }

TwsResult<std::unique_ptr<Subscription>> TwsClient::market_data(std::int32_t req_id, const StockContract& contract,
                                                                std::shared_ptr<MessageQueue> sink) {
  return market_data(req_id, contract_of(contract), std::move(sink));
}

TwsResult<std::unique_ptr<Subscription>> TwsClient::market_data(std::int32_t req_id, const Contract& contract,
                                                                std::shared_ptr<MessageQueue> sink) {
  auto frame = encode_req_mkt_data(req_id, contract);
  if (!frame) return frame.error();
  // With a null sink the request gets a queue of its own; otherwise messages for several ids
  // arrive mixed in the shared one and are told apart by their req_id.
  auto queue = connection_->add_request(req_id, sink);
  if (auto sent = connection_->send(std::move(frame)); !sent) {
    connection_->remove_request(req_id);
    return sent.error();
  }
  std::weak_ptr<Connection> weak = connection_;
  return std::make_unique<Subscription>(queue, [weak, req_id] {
    if (auto c = weak.lock()) {
      c->remove_request(req_id);
      if (c->is_open()) (void)c->send(encode_cancel_mkt_data(req_id));
    }
  });
}

TwsResult<void> TwsClient::set_market_data_type(std::int32_t type) {
  return connection_->send(encode_req_market_data_type(type));
}

}  // namespace ostrevan::ibkr::tws
