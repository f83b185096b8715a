#include "ibkr/ibkr_broker.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "diag/diag.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/tws/error_codes.hpp"

namespace ostrevan::ibkr {

namespace {
constexpr const char* disconnected_text = "IBKR client disconnected";

BrokerError config_error(std::string text) { return BrokerError::config(std::move(text)); }
}  // namespace

std::optional<std::int32_t> parse_order_id(const std::string& text) {
  std::string_view s = text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::int32_t v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

IbkrBroker::IbkrBroker(std::shared_ptr<tws::TwsClient> client, std::string account,
                       std::shared_ptr<OrderOwners> owners)
    : client_(std::move(client)),
      account_(std::move(account)),
      owners_(std::move(owners)),
      own_client_id_(client_ ? client_->client_id() : 0),
      quotes_(std::make_unique<QuoteFeed>()) {}

IbkrBroker::~IbkrBroker() = default;

BrokerResult<std::shared_ptr<tws::TwsClient>> IbkrBroker::client_handle() const {
  std::lock_guard lock(client_mutex_);
  if (!client_) return config_error(disconnected_text);
  return client_;
}

std::string IbkrBroker::current_account() const {
  std::shared_lock lock(account_mutex_);
  return account_;
}

void IbkrBroker::set_update_sender(Sender<BrokerUpdate> sender) {
  {
    std::unique_lock lock(account_mutex_);
    switches_ = sender;
  }
  quotes_->set_sender(std::move(sender));
}

BrokerResult<std::string> IbkrBroker::place_order(const std::string& symbol, const std::string& side,
                                                  const std::string& order_type, double quantity,
                                                  std::optional<double> price, const std::string& tif,
                                                  std::optional<std::string>, std::optional<std::string>) {
  tws::OrderRequest order;
  if (order_type == "MARKET") {
    order.order_type = "MKT";
  } else if (order_type == "LIMIT") {
    if (!price) return config_error("Limit price required for LIMIT orders");
    order.order_type = "LMT";
    order.lmt_price = price;
  } else {
    return config_error("Unsupported order type: " + order_type);
  }
  order.action = side == "BUY" ? "BUY" : "SELL";
  order.total_quantity = quantity;
  order.tif = tif == "GTC" ? "GTC" : tif == "IOC" ? "IOC" : "DAY";
  order.account = current_account();

  auto client = client_handle();
  if (!client) return client.error();
  const std::int32_t order_id = (*client)->next_order_id();
  auto watch = (*client)->place_order_watched(order_id, tws::StockContract{symbol}, order);
  if (!watch) {
    // An order that never left the outbound queue: the pacer's text says why, as it stands.
    if (watch.error().text == outbound_cancelled_text || watch.error().text == outbound_closed_text) {
      return BrokerError::outbound(watch.error().text);
    }
    return config_error("Failed to place order: " + watch.error().text);
  }
  owners_->remember(std::to_string(order_id), own_client_id_);
  // TWS's first word on the order: its open order or a status means it was taken (what follows reaches the
  // page on the order stream); an error alone is a refusal that nothing else would ever show. Silence within
  // the wait is not a refusal: the order was sent.
  const auto deadline = std::chrono::steady_clock::now() + (*client)->placement_wait();
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = (*watch)->next_for(left);
    if (!m) {
      if (!(*watch)->ended()) break;
      return config_error("Failed to place order: the connection to TWS ended before TWS confirmed order " +
                          std::to_string(order_id) + " (" + (*watch)->end_reason() + "); check TWS for it");
    }
    if (const auto* e = std::get_if<tws::ErrorMessage>(&*m)) {
      if (tws::is_notice(e->code)) continue;
      return config_error("Failed to place order: " + tws::error_text(*e));
    }
    if (std::holds_alternative<tws::OpenOrderMessage>(*m) || std::holds_alternative<tws::OrderStatusMessage>(*m)) break;
  }
  return "Order " + std::to_string(order_id) + " submitted";
}

BrokerResult<std::string> IbkrBroker::cancel_order(const std::string&, const std::string& order_chain_id) {
  if (order_chain_id.rfind(perm_key_prefix, 0) == 0) {
    return config_error("Order " + order_chain_id +
                        " was entered in TWS or by another API client; only there can it be cancelled");
  }
  const auto parsed = parse_order_id(order_chain_id);
  if (!parsed) return config_error("Invalid order ID: " + order_chain_id);
  const std::int32_t order_id = *parsed;
  const std::string id_text = std::to_string(order_id);
  if (order_id == 0) {
    return config_error("Order 0 was entered in TWS; only there can it be cancelled");
  }

  auto client = client_handle();
  if (!client) return client.error();
  // TWS cancels by order id within this client id: an order shown for another client would not be the one
  // reached (at best TWS refuses, at worst it cancels our own order of the same number).
  if (const auto owner = owners_->owner(id_text); owner && *owner != own_client_id_) {
    return config_error("Order " + id_text + " was placed by API client " + std::to_string(*owner) +
                        "; only that client can cancel it");
  }
  auto events = (*client)->cancel_order(order_id);
  if (!events) return config_error("Failed to cancel order: " + events.error().text);
  // The whole wait is bounded: a gateway that stops answering must not hold the trader's cancel for good.
  const auto bound = (*client)->reply_timeout();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto m = (*events)->next_for(std::max(left, std::chrono::milliseconds(0)));
    if (!m) {
      if ((*events)->ended()) break;
      return config_error("Failed to cancel order: TWS did not confirm the cancel of order " + id_text + " within " +
                          std::to_string(bound.count() / 1000) + " s; it may still take effect");
    }
    if (const auto* s = std::get_if<tws::OrderStatusMessage>(&*m)) {
      if (s->status == "Cancelled" || s->status == "ApiCancelled") return "Order " + id_text + " cancelled";
      if (s->status == "Filled") {
        return config_error("Failed to cancel order: order " + id_text + " was filled before the cancel");
      }
    } else if (const auto* e = std::get_if<tws::ErrorMessage>(&*m)) {
      // 202 confirms a cancel but names only the order id: one trailing an earlier cancel of the same order
      // would confirm this one falsely. The Cancelled status is what counts.
      if (e->code == tws::order_cancelled_code || tws::is_notice(e->code)) continue;
      return config_error("Failed to cancel order: " + tws::error_text(*e));
    }
  }
  return config_error("Failed to cancel order: " + (*events)->end_reason() +
                      " before TWS confirmed the cancel");
}

BrokerResult<std::string> IbkrBroker::close_position(const std::string&, const std::string& symbol) {
  return config_error("Use close_symbol_position for " + symbol + " instead");
}

BrokerResult<std::vector<SymbolMatch>> IbkrBroker::search_symbols(const std::string& text) {
  auto client = client_handle();
  if (!client) return client.error();
  auto found = (*client)->matching_symbols(text);
  if (!found) return config_error("Symbol search failed: " + found.error().text);
  std::vector<SymbolMatch> out;
  out.reserve(found->size());
  for (const auto& d : *found) out.push_back(symbol_match_from(d));
  return out;
}

BrokerResult<Instrument> IbkrBroker::get_instrument_info(const std::string& symbol) {
  auto client = client_handle();
  if (!client) return client.error();
  auto details = (*client)->contract_details(tws::StockContract{symbol});
  if (!details) return config_error("Contract details failed: " + details.error().text);
  if (details->empty()) return config_error("No contract found for " + symbol);
  return instrument_from_details(details->front());
}

BrokerResult<void> IbkrBroker::switch_account(const std::string& account_id) {
  std::unique_lock lock(account_mutex_);
  account_ = account_id;
  // TWS has no message for a switch of ours: the stream reports it itself, ahead of every update the threads
  // send for the new account, so the state follows the account that orders now go to.
  if (switches_) switches_->send(update::AccountSwitched{account_id});
  return {};
}

BrokerResult<void> IbkrBroker::subscribe_quotes(const std::vector<std::string>& symbols) {
  auto client = client_handle();
  if (!client) return {};  // nothing to stream from any more
  auto r = quotes_->subscribe(*client, symbols);
  if (!r) return config_error("Quote subscription failed: " + r.error().text);
  return {};
}

BrokerResult<std::vector<Position>> IbkrBroker::get_positions() {
  auto client = client_handle();
  if (!client) return client.error();
  return fetch_positions(**client, current_account());
}

BrokerResult<std::vector<Order>> IbkrBroker::get_orders() {
  auto client = client_handle();
  if (!client) return client.error();
  return fetch_open_orders(**client, owners_.get());
}

BrokerResult<void> IbkrBroker::request_order_history(std::int64_t, std::int64_t) { return {}; }

void IbkrBroker::disconnect() noexcept {
  diag_line("ibkr", "disconnect: setting shutdown flag");
  shutdown_->store(true);
  {
    std::unique_lock lock(account_mutex_);
    switches_.reset();
  }
  quotes_->stop();
  std::shared_ptr<tws::TwsClient> taken;
  {
    std::lock_guard lock(client_mutex_);
    taken.swap(client_);
  }
  if (!taken) {
    diag_line("ibkr", "disconnect: client already gone");
    return;
  }
  taken.reset();
  diag_line("ibkr", "disconnect: client dropped, subscriptions will unblock");
}

}  // namespace ostrevan::ibkr
