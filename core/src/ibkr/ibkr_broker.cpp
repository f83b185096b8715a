#include "ibkr/ibkr_broker.hpp"

#include <algorithm>
#include <charconv>
#include <cctype>
#include <chrono>
#include <set>

#include "diag/diag.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/tws/error_codes.hpp"

namespace ostrevan::ibkr {

namespace {
constexpr const char* disconnected_text = "IBKR client disconnected";

BrokerError config_error(std::string text) { return BrokerError::config(std::move(text)); }

std::string upper_text(std::string t) {
  for (auto& ch : t) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return t;
}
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

IbkrBroker::IbkrBroker(std::shared_ptr<tws::TwsClient> client, std::string account, std::shared_ptr<OrderOwners> owners,
                       std::shared_ptr<OrderBook> orders)
    : client_(std::move(client)),
      account_(std::move(account)),
      owners_(std::move(owners)),
      orders_(std::move(orders)),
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
  std::lock_guard lock(status_mutex_);
  publish_status_locked();
}

std::string IbkrBroker::status_text() const {
  std::lock_guard lock(status_mutex_);
  return status_text_locked();
}

std::string IbkrBroker::status_text_locked() const {
  if (status_notes_.empty()) return base_status_;
  std::string out;
  for (const auto& [key, note] : status_notes_) {
    if (!out.empty()) out += "; ";
    out += note;
  }
  return out;
}

void IbkrBroker::publish_status_locked() {
  std::string text = status_text_locked();
  if (text == published_status_) return;
  std::shared_lock lock(account_mutex_);
  if (!switches_) return;
  published_status_ = text;
  switches_->send(update::StatusText{std::move(text)});
}

void IbkrBroker::set_status_note(const std::string& key, std::optional<std::string> text) {
  std::lock_guard lock(status_mutex_);
  if (text) {
    status_notes_[key] = std::move(*text);
  } else {
    status_notes_.erase(key);
  }
  publish_status_locked();
}

void IbkrBroker::set_base_status(std::string text) {
  std::lock_guard lock(status_mutex_);
  base_status_ = std::move(text);
  published_status_ = base_status_;  // the initial state carries it
}

void IbkrBroker::resubscribe_after_data_loss() {
  quotes_->resubscribe();
  positions_refresh_.store(true);
  pnl_generation_.fetch_add(1);
}

void IbkrBroker::end_connection(const std::string& reason) {
  diag_line("ibkr", "ending the connection: " + reason);
  set_status_note("ended", reason);
  if (auto client = client_handle()) (*client)->close(reason);
  disconnect();
}

BrokerResult<tws::Contract> IbkrBroker::order_contract(tws::TwsClient& client, const std::string& symbol,
                                                       const std::optional<std::string>& instrument_id) {
  if (!instrument_id || instrument_id->empty()) return tws::contract_of(tws::StockContract{symbol});
  const auto con_id = parse_order_id(*instrument_id);
  if (!con_id || *con_id <= 0) return config_error("Unknown TWS contract id " + *instrument_id + " for " + symbol);
  return tradable_contract(client, symbol, *con_id);
}

BrokerResult<tws::Contract> IbkrBroker::tradable_contract(tws::TwsClient& client, const std::string& symbol,
                                                          std::int32_t con_id) {
  const std::string id_text = std::to_string(con_id);
  const auto* instrument_id = &id_text;
  std::optional<tws::Contract> known = known_contract(con_id);
  if (!known || known->exchange.empty()) {
    // A contract the connector has not seen in a position (or one without an exchange, as TWS reports every
    // future's position): TWS describes it by its id.
    auto details = client.contract_details_by_id(con_id);
    if (!details) return config_error("Contract details failed: " + details.error().text);
    if (details->empty()) return config_error("No contract found for id " + *instrument_id + " (" + symbol + ")");
    tws::Contract c = details->front().contract;
    c.con_id = con_id;
    if (known) {
      known->exchange = c.exchange;
    } else {
      known = c;
    }
    remember_contract(*known);  // asked once: the next order for it goes without the round trip
  }
  tws::Contract c = *known;
  if (upper_text(c.symbol) != upper_text(symbol)) {
    return config_error("Contract " + *instrument_id + " is " + (c.local_symbol.empty() ? c.symbol : c.local_symbol) +
                        ", not " + symbol + "; nothing was sent");
  }
  static const std::set<std::string, std::less<>> untradable = {"BAG", "IND", "NEWS", "BOND", "FUND"};
  const std::string label = c.local_symbol.empty() ? c.symbol : c.local_symbol;
  if (c.sec_type.empty() || untradable.count(c.sec_type)) {
    return config_error("Cannot trade " + label + ": the IBKR connector does not place " +
                        (c.sec_type.empty() ? std::string("unknown") : c.sec_type) + " orders");
  }
  // Stocks, options and warrants route through SMART; a future and its options only at their own exchange.
  // The conId names the contract: no primary exchange is needed beside it.
  if (c.sec_type == "STK" || c.sec_type == "OPT" || c.sec_type == "WAR") c.exchange = "SMART";
  if (c.exchange.empty()) return config_error("Cannot trade " + label + ": TWS named no exchange for it");
  if (c.right == "?") c.right.clear();
  c.primary_exchange.clear();
  return c;
}

void IbkrBroker::remember_contract(const tws::Contract& contract) {
  if (contract.con_id <= 0) return;
  std::lock_guard lock(contracts_mutex_);
  auto [it, added] = contracts_.try_emplace(contract.con_id, contract);
  if (added) return;
  // A position report names no exchange for a future: keep the one its contract details gave.
  const std::string exchange = contract.exchange.empty() ? it->second.exchange : contract.exchange;
  it->second = contract;
  it->second.exchange = exchange;
}

std::optional<tws::Contract> IbkrBroker::known_contract(std::int32_t con_id) const {
  std::lock_guard lock(contracts_mutex_);
  if (auto it = contracts_.find(con_id); it != contracts_.end()) return it->second;
  return std::nullopt;
}

BrokerResult<std::string> IbkrBroker::place_order(const OrderTicket& order) {
  if (order.type == OrderType::limit && !order.price) return config_error("Limit price required for LIMIT orders");
  const std::string account = current_account();

  auto client = client_handle();
  if (!client) return client.error();
  auto contract = order_contract(**client, order.symbol, order.instrument_id);
  if (!contract) return contract.error();
  // The id is taken and the frame queued in one step: orders from several threads reach TWS in id order.
  auto placed = (*client)->place_next_order(*contract, order, account);
  if (!placed) {
    // An order that never left the outbound queue: the pacer's text says why, as it stands.
    if (placed.error().text == outbound_cancelled_text || placed.error().text == outbound_closed_text) {
      return BrokerError::outbound(placed.error().text);
    }
    return config_error("Failed to place order: " + placed.error().text);
  }
  const std::int32_t order_id = placed->order_id;
  auto& watch = placed->watch;
  owners_->remember(own_client_id_, order_id);
  {
    // The order as sent: a refusal TWS sends after the wait below still reaches the order's row.
    tws::OpenOrderMessage sent;
    sent.order_id = order_id;
    sent.client_id = own_client_id_;
    sent.contract = *contract;
    sent.action = tws::tws_action(order.side);
    sent.total_quantity = order.quantity;
    sent.order_type = tws::tws_order_type(order.type);
    sent.lmt_price = tws::tws_limit_price(order);
    sent.tif = tws::tws_time_in_force(order.time_in_force);
    sent.account = account;
    sent.status = "PendingSubmit";
    // What the order does to the position, as the shell judged it: the session's first-in-first-out P&L
    // needs it, and TWS does not report it for a stock order.
    orders_->on_sent(sent, std::string(to_text(order.position_effect.value_or(PositionEffect::opening))));
  }
  // TWS's first word on the order: its open order or a status means it was taken (what follows reaches the
  // page on the order stream); an error alone is a refusal that nothing else would ever show. A notice that
  // leaves the order alive (a short sale held for a locate, a warning) is no refusal: it goes with the
  // confirmation. Silence within the wait is not a refusal either: the order was sent.
  // Some codes (321, 329, 399 ...) are a warning while the order lives and a refusal otherwise: they wait for
  // the order's first status, and without one they stand as the refusal.
  std::string notices;
  std::optional<tws::ErrorMessage> unless_alive;
  const auto deadline = std::chrono::steady_clock::now() + (*client)->placement_wait();
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    auto m = watch->next_for(left);
    if (!m) {
      if (!watch->ended()) break;
      if (unless_alive) break;
      return config_error("Failed to place order: the connection to TWS ended before TWS confirmed order " +
                          std::to_string(order_id) + " (" + watch->end_reason() + "); check TWS for it");
    }
    if (const auto* e = std::get_if<tws::ErrorMessage>(&*m)) {
      if (tws::is_order_notice_if_alive(e->code) && e->text.find("Warning:") == std::string::npos) {
        if (!unless_alive) unless_alive = *e;
        continue;
      }
      if (tws::is_notice(*e)) {
        notices += " \u2014 " + tws::notice_text(*e);
        continue;
      }
      return config_error("Failed to place order: " + tws::error_text(*e));
    }
    std::string status;
    if (const auto* o = std::get_if<tws::OpenOrderMessage>(&*m)) {
      status = o->status;
    } else if (const auto* st = std::get_if<tws::OrderStatusMessage>(&*m)) {
      status = st->status;
    } else {
      continue;
    }
    if (!unless_alive) break;
    // The order's first word after such a code: a live order makes the code a notice beside it.
    if (status == "Inactive" || status == "Cancelled" || status == "ApiCancelled") break;
    notices += " \u2014 " + tws::notice_text(*unless_alive);
    unless_alive.reset();
    break;
  }
  if (unless_alive) return config_error("Failed to place order: " + tws::error_text(*unless_alive));
  return "Order " + std::to_string(order_id) + " submitted" + notices;
}

BrokerResult<std::string> IbkrBroker::cancel_order(const std::string&, const std::string& order_chain_id) {
  if (order_chain_id.rfind(perm_key_prefix, 0) == 0) {
    return config_error("Order " + order_chain_id +
                        " was entered in TWS or by another API client; only there can it be cancelled");
  }
  // The key the connector gives TWS orders: "<client id>:<order id>"; a bare order id means one of ours.
  std::optional<std::int32_t> placed_by;
  std::string id_part = order_chain_id;
  if (const auto colon = order_chain_id.find(':'); colon != std::string::npos) {
    placed_by = parse_order_id(order_chain_id.substr(0, colon));
    id_part = order_chain_id.substr(colon + 1);
    if (!placed_by) return config_error("Invalid order ID: " + order_chain_id);
  }
  const auto parsed = parse_order_id(id_part);
  if (!parsed) return config_error("Invalid order ID: " + order_chain_id);
  const std::int32_t order_id = *parsed;
  const std::string id_text = std::to_string(order_id);
  if (order_id == 0) {
    return config_error("Order 0 was entered in TWS; only there can it be cancelled");
  }
  if (placed_by && *placed_by != own_client_id_) {
    return config_error("Order " + id_text + " was placed by API client " + std::to_string(*placed_by) +
                        "; only that client can cancel it");
  }

  auto client = client_handle();
  if (!client) return client.error();
  // TWS cancels by order id within this client id: an order shown for another client would not be the one
  // reached (at best TWS refuses, at worst it cancels our own order of the same number).
  if (!placed_by) {
    const auto clients = owners_->clients_of(order_id);
    const bool ours = std::find(clients.begin(), clients.end(), own_client_id_) != clients.end();
    if (!ours && !clients.empty()) {
      return config_error("Order " + id_text + " was placed by API client " + std::to_string(clients.front()) +
                          "; only that client can cancel it");
    }
  }
  auto events = (*client)->cancel_order(order_id);
  if (!events) return config_error("Failed to cancel order: " + events.error().text);
  // The whole wait is bounded: a gateway that stops answering must not hold the trader's cancel for good.
  const auto bound = (*client)->reply_timeout();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
      if (e->code == tws::order_cancelled_code || tws::is_notice(*e)) continue;
      return config_error("Failed to cancel order: " + tws::error_text(*e));
    }
  }
  return config_error("Failed to cancel order: " + (*events)->end_reason() + " before TWS confirmed the cancel");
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

BrokerResult<Instrument> IbkrBroker::get_contract_info(const std::string& symbol,
                                                       const std::optional<std::string>& instrument_id) {
  if (!instrument_id || instrument_id->empty()) return get_instrument_info(symbol);
  const auto con_id = parse_order_id(*instrument_id);
  if (!con_id || *con_id <= 0) return config_error("Unknown TWS contract id " + *instrument_id + " for " + symbol);
  auto client = client_handle();
  if (!client) return client.error();
  auto details = (*client)->contract_details_by_id(*con_id);
  if (!details) return config_error("Contract details failed: " + details.error().text);
  if (details->empty()) return config_error("No contract found for id " + *instrument_id + " (" + symbol + ")");
  tws::ContractDetailsMessage d = details->front();
  d.contract.con_id = *con_id;
  if (upper_text(d.contract.symbol) != upper_text(symbol)) {
    const std::string label = d.contract.local_symbol.empty() ? d.contract.symbol : d.contract.local_symbol;
    return config_error("Contract " + *instrument_id + " is " + label + ", not " + symbol);
  }
  remember_contract(d.contract);
  return instrument_from_details(d);
}

void IbkrBroker::hold_position_quotes(const std::vector<tws::PositionMessage>& positions, const std::string& account) {
  auto client = client_handle();
  if (!client) return;
  // The account's contracts that are not listed under a symbol of their own (options, futures): their quotes
  // are what a close of them is priced and checked from.
  std::vector<tws::Contract> held;
  for (const auto& p : positions) {
    if (p.account != account || p.position == 0.0 || p.contract.con_id <= 0) continue;
    if (p.contract.sec_type.empty() || p.contract.sec_type == "STK") continue;
    auto c = tradable_contract(**client, p.contract.symbol, p.contract.con_id);
    if (!c) {
      diag_line("ibkr", "no quotes for " + QuoteFeed::quote_key(p.contract) + ": " + c.error().text());
      continue;
    }
    held.push_back(std::move(*c));
  }
  if (auto r = quotes_->hold(*client, held); !r)
    diag_line("ibkr", "quotes of the positions' contracts: " + r.error().text);
}

BrokerResult<Instrument> IbkrBroker::get_instrument_info(const std::string& symbol) {
  auto client = client_handle();
  if (!client) return client.error();
  auto details = (*client)->contract_details(tws::StockContract{symbol});
  if (!details) return config_error("Contract details failed: " + details.error().text);
  if (details->empty()) return config_error("No contract found for " + symbol);
  remember_contract(details->front().contract);
  return instrument_from_details(details->front());
}

BrokerResult<void> IbkrBroker::switch_account(const std::string& account_id) {
  std::unique_lock lock(account_mutex_);
  const bool changed = account_ != account_id;
  account_ = account_id;
  // TWS has no message for a switch of ours: the stream reports it itself, ahead of every update the threads
  // send for the new account, so the state follows the account that orders now go to. The new account's
  // figures are fetched anew (the P&L stream follows the account): until they come, none are shown.
  if (switches_) switches_->send(update::AccountSwitched{account_id, changed});
  if (changed) pnl_generation_.fetch_add(1);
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
  // A failed fetch is an error, never an empty list: the shell keeps the positions it has.
  auto reports = fetch_position_reports(**client);
  if (!reports) return config_error(positions_not_refreshed_text);
  for (const auto& r : *reports) remember_contract(r.contract);
  return positions_for(*reports, current_account());
}

BrokerResult<std::vector<Order>> IbkrBroker::get_orders() {
  auto client = client_handle();
  if (!client) return client.error();
  auto orders = fetch_open_orders(**client, owners_.get(), orders_.get());
  if (!orders) return config_error("Open orders could not be refreshed from TWS");
  // The list stands for the current account (the shell files and journals it under that account): another
  // account's orders come with a switch to it.
  return orders_of_account(std::move(*orders), current_account());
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
