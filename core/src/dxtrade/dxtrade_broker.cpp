/*
 * Carries out trading, search and subscription calls over HTTP for a session that is already
 * logged in. Each request goes through one sending method, which adds the session's headers and a
 * snapshot of the cookies; the account switch alone works on the cookie jar directly. Placing,
 * cancelling and closing first wait for a turn at the pacer, if the session has one, while the
 * other calls go out at once. The cookie jar and the account id each have their own mutex, and the
 * two are not held together. Subscriptions and history requests report HTTP failures only in the
 * debug log.
 */
#include "dxtrade/dxtrade_broker.hpp"

#include "diag/diag.hpp"
#include "dxtrade/platform/auth.hpp"
#include "dxtrade/platform/headers.hpp"
#include "util/utf8.hpp"
#include "dxtrade/platform/url.hpp"
#include "dxtrade/platform/json_read.hpp"

namespace ostrevan::dxtrade {
namespace {

// Reads a JSON reply body; the IO error texts of the two reading operations.
BrokerResult<AnyJson> reply_json(const HttpReply& reply) {
  // Checked first, so that a body that was not read properly is never parsed.
  if (reply.body_error) return BrokerError::io(*reply.body_error);
  auto tree = parse_json(reply.body);
  if (!tree) return BrokerError::io("Failed to read JSON: " + tree.error().text);
  return BrokerResult<AnyJson>(boost::system::in_place_value, std::move(*tree));
}

// Call it only for a result that `failed` accepts. Without a reply there is no status to describe,
// so the transport's own text is used.
std::string failure_description(const boost::system::result<HttpReply, HttpFailure>& r, const std::string& url) {
  if (!r) return r.error().description;
  return status_detail(r->status, url, *r);
}

// Status 399 and below passes, 400 and above fails, and so does a request that got no reply at
// all.
bool failed(const boost::system::result<HttpReply, HttpFailure>& r) { return !r || r->status >= 400; }

}  // namespace

// Takes the session over by moving its parts. The pacer may be null, which turns pacing off; the
// agent is used without a test and must be set.
DxTradeBroker::DxTradeBroker(BrokerSession s)
    : base_url_(std::move(s.base_url)),
      agent_(std::move(s.agent)),
      csrf_token_(std::move(s.csrf_token)),
      tracking_id_(std::move(s.tracking_id)),
      random_(std::move(s.random)),
      pacer_(std::move(s.pacer)),
      jar_(std::move(s.jar)),
      account_id_(std::move(s.account_id)) {}

// The lock covers only the copying of the cookies, not the request, so slow requests do not hold
// each other up. Cookies in the reply are not stored in the jar here.
boost::system::result<HttpReply, HttpFailure> DxTradeBroker::send(std::string_view method, const std::string& url,
                                                                  const std::optional<std::string>& body) {
  std::string cookie;
  {
    std::lock_guard lock(jar_mutex_);
    cookie = jar_.header_value();
  }
  return agent_->request(method, url, rest_headers(base_url_, csrf_token_, tracking_id_, cookie), body);
}

// An HTTP error covers a missing reply and a status of 400 or more. An IO error comes after a
// status below 400, when only the body could not be read, so it does not prove that the request
// had no effect.
BrokerResult<std::string> DxTradeBroker::reply_text(std::string_view method, const std::string& url,
                                                    const std::optional<std::string>& body) {
  auto r = send(method, url, body);
  if (failed(r)) return BrokerError::http(failure_description(r, url));
  if (r->body_error) return BrokerError::io(*r->body_error);
  return std::move(r->body);
}

// Sends the same body twice, first to the pre-check and then as the order. The result of the
// pre-check is only logged: a failed one does not stop the order. The returned text or error is
// that of the second request.
BrokerResult<std::string> DxTradeBroker::place_order(const OrderTicket& order) {
  // Read once, before any waiting: an account switch while the order is queued does not change the
  // account in its body. Without an account the text is empty.
  const std::string account = account_id().value_or(std::string());
  const std::string body = order_body(order, account, order_request_id(random_, tracking_id_));
  diag_line("order", "payload: " + body);

  const std::string check_url = base_url_ + "/api/prospectiveMetrics/orders/single";
  // Only while it waits for its first request can an order be taken back: the pre-check is its first.
  if (auto refused = wait_turn(QueuedOrder{{}, order})) return *refused;
  diag_line("order", "POST " + check_url + " (pre-check)");
  auto check = send("POST", check_url, body);
  if (failed(check)) {
    diag_line("order", "pre-check failed (continuing): " + failure_description(check, check_url));
  } else {
    // An unreadable body is logged as empty text, since the pre-check must not end the call.
    const std::string text = check->body_error ? std::string() : check->body;
    diag_line("order", "pre-check response: " + std::string(utf8_prefix(text, 500)));
  }

  const std::string order_url = base_url_ + "/api/orders/single";
  // Passes no order, as it can no longer be taken back from the queue. A refusal here means that
  // the pre-check went out but the order did not.
  if (auto refused = wait_turn(std::nullopt, OutboundLane::continuation)) return *refused;
  diag_line("order", "POST " + order_url + " (order)");
  return reply_text("POST", order_url, body);
}

// The account comes from the caller, not from the session. Both ids are encoded, so an '&' inside
// one cannot start a new query parameter.
BrokerResult<std::string> DxTradeBroker::cancel_order(const std::string& account_id,
                                                      const std::string& order_chain_id) {
  const std::string url = base_url_ + "/api/orders/cancel?accountId=" + encode_query_value(account_id) +
                          "&orderChainId=" + encode_query_value(order_chain_id);
  if (auto refused = wait_turn()) return *refused;
  return reply_text("DELETE", url, std::nullopt);
}

BrokerResult<std::string> DxTradeBroker::close_position(const std::string& position_code, const std::string& symbol) {
  // Handed on as an optional, so the body builder can tell a missing account from an empty one;
  // place_order merges the two.
  const auto account = account_id();
  const std::string body = close_position_body(account, position_code, symbol, close_request_id(random_));
  if (auto refused = wait_turn()) return *refused;
  return reply_text("POST", base_url_ + "/api/positions/close", body);
}

// A reply of the wrong shape is an IO error, and one malformed entry fails the whole search
// instead of being skipped.
BrokerResult<std::vector<SymbolMatch>> DxTradeBroker::search_symbols(const std::string& text) {
  const std::string url = base_url_ + "/api/suggest?text=" + encode_query_value(text);
  auto r = send("GET", url, std::nullopt);
  if (failed(r)) return BrokerError::http(failure_description(r, url));
  auto tree = reply_json(*r);
  if (!tree) return tree.error();
  if (!tree->is_object()) {
    return BrokerError::io("Failed to read JSON: invalid type: " + describe_json(*tree) +
                           ", expected struct SuggestResponse");
  }
  std::vector<SymbolMatch> matches;
  const auto suggests = tree->find("suggests");
  // An absent or null list means no matches, not an error.
  if (suggests == tree->end() || suggests->is_null()) return matches;
  if (!suggests->is_array()) {
    return BrokerError::io("Failed to read JSON: invalid type: " + describe_json(*suggests) + ", expected a sequence");
  }
  for (const AnyJson& s : *suggests) {
    if (!s.is_object()) {
      return BrokerError::io("Failed to read JSON: invalid type: " + describe_json(s) +
                             ", expected struct DxTradeSuggest");
    }
    SymbolMatch m;
    if (const auto id = s.find("id"); id != s.end() && !id->is_null()) m.instrument_id = json_id_text(*id);
    // The pointers lead into `m`, so the loop has to finish before `m` is moved into the list.
    const std::pair<const char*, std::optional<std::string>*> texts[] = {
        {"name", &m.symbol}, {"description", &m.description}, {"type", &m.type}};
    for (const auto& [key, target] : texts) {
      // A missing key is turned into null, so both cases take the same path through the type
      // check.
      auto v = json_mode::strict_text(s.contains(key) ? s.at(key) : AnyJson());
      if (!v) return BrokerError::io("Failed to read JSON: " + v.error().text);
      *target = std::move(*v);
    }
    matches.push_back(std::move(m));
  }
  return matches;
}

// A refused request gives an HTTP error; a reply that is not JSON, or does not read as an
// instrument, gives an IO error.
BrokerResult<Instrument> DxTradeBroker::get_instrument_info(const std::string& symbol) {
  const std::string url = base_url_ + "/api/instruments/info?symbol=" + encode_query_value(symbol) +
                          "&timezoneOffset=-300&withExDividends=true";
  auto r = send("GET", url, std::nullopt);
  if (failed(r)) return BrokerError::http(failure_description(r, url));
  auto tree = reply_json(*r);
  if (!tree) return tree.error();
  auto instrument = read_instrument(*tree);
  if (!instrument) return BrokerError::io("Failed to read JSON: " + instrument.error().text);
  return std::move(*instrument);
}

// The jar stays locked for the whole HTTP exchange. On an error the method returns before the
// account id is touched, so later orders keep the previous one.
BrokerResult<void> DxTradeBroker::switch_account(const std::string& account_id) {
  {
    // Requests that start meanwhile wait here and then carry the cookies the switch stored.
    std::lock_guard lock(jar_mutex_);
    // The namespace is needed: the bare name would find this method and not the free function.
    auto r = dxtrade::switch_account(*agent_, base_url_, csrf_token_, jar_, account_id);
    if (!r) return r.error();
  }
  std::lock_guard lock(account_mutex_);
  account_id_ = account_id;
  return {};
}

// Sends two requests in a fixed order, the instruments and then their market data. The second goes
// out even when the first failed.
BrokerResult<void> DxTradeBroker::subscribe_quotes(const std::vector<std::string>& symbols) {
  const std::string instruments_url = base_url_ + "/api/instruments/subscribeInstrumentSymbols";
  const std::string instruments_body = instruments_subscription_body(symbols);
  debug_line("instruments", "PUT " + instruments_url + " body=" + instruments_body);
  auto first = send("PUT", instruments_url, instruments_body);
  if (debug_enabled()) {
    if (failed(first)) {
      debug_line("instruments", "subscribe failed: " + failure_description(first, instruments_url));
    } else {
      const std::string text = first->body_error ? std::string() : first->body;
      debug_line("instruments", "subscribe response: " + std::string(utf8_prefix(text, 500)));
    }
  }

  const std::string quotes_url = base_url_ + "/api/marketdata";
  const std::string quotes_body = market_data_subscription_body(symbols);
  debug_line("quotes", "PUT " + quotes_url + " body=" + quotes_body);
  auto second = send("PUT", quotes_url, quotes_body);
  if (debug_enabled()) {
    if (failed(second)) {
      debug_line("quotes", "marketdata subscribe failed: " + failure_description(second, quotes_url));
    } else {
      const std::string text = second->body_error ? std::string() : second->body;
      debug_line("quotes", "marketdata subscribe response: " + std::string(utf8_prefix(text, 500)));
    }
  }
  // Success means only that both requests were tried; a caller cannot learn from it whether the
  // platform accepted them.
  return {};
}

// Makes no request: positions arrive as POSITIONS messages on the push stream, and an empty list
// here does not mean that none are open.
BrokerResult<std::vector<Position>> DxTradeBroker::get_positions() { return std::vector<Position>{}; }

// Empty for the same reason; orders arrive as ORDERS messages.
BrokerResult<std::vector<Order>> DxTradeBroker::get_orders() { return std::vector<Order>{}; }

std::string DxTradeBroker::broker_name() const { return "dxtrade"; }

// The bounds go into the URL as given, without a check of their order or sign. The body is an
// empty string and not nullopt, and the reply's content is not handed back.
BrokerResult<void> DxTradeBroker::request_order_history(std::int64_t from_ms, std::int64_t to_ms) {
  const std::string url =
      base_url_ + "/api/orders/historyToOrders?from=" + std::to_string(from_ms) + "&to=" + std::to_string(to_ms);
  debug_line("orders", "POST " + url);
  auto r = send("POST", url, std::string());
  if (debug_enabled()) {
    if (failed(r)) {
      debug_line("orders", "historyToOrders failed: " + failure_description(r, url));
    } else {
      debug_line("orders", "historyToOrders request accepted");
    }
  }
  return {};
}

// Shuts down the pacer only; the agent and the cookies stay as they are. The method is noexcept,
// so an exception that got out would end the program.
void DxTradeBroker::disconnect() noexcept {
  if (!pacer_) return;
  try {
    pacer_->shut_down(outbound_closed_text);
  } catch (...) {
    // Only an allocation can fail here; the waiters are then told when the pacer is destroyed.
  }
}

// An empty result means go ahead, and a value is the error to return to the caller. Without a
// pacer the answer is immediate and `order` is dropped.
std::optional<BrokerError> DxTradeBroker::wait_turn(std::optional<QueuedOrder> order, OutboundLane lane) {
  if (!pacer_) return std::nullopt;
  if (auto refused = pacer_->wait_turn(lane, std::move(order))) return BrokerError::outbound(*refused);
  return std::nullopt;
}

// Returns a copy made under the lock, so the caller's value stays intact when a switch replaces
// the id.
std::optional<std::string> DxTradeBroker::account_id() const {
  std::lock_guard lock(account_mutex_);
  return account_id_;
}

// Waits while an account switch is running, because the switch holds the same mutex until its
// reply is in.
std::string DxTradeBroker::jar_header_value() const {
  std::lock_guard lock(jar_mutex_);
  return jar_.header_value();
}

}  // namespace ostrevan::dxtrade
