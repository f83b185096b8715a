/*
 * Turns one envelope of the push stream into broker updates. The dispatcher compares the
 * envelope's type text, has a reader check the shape and field types of the body, and appends
 * updates only after the whole body was read. A body that fails its check therefore gives no
 * update, only lines in the debug log, and the caller sees no error. The readers defined here go
 * through a small record view that accepts both the object and the array form. Orders take one
 * more step, which fills absent fields from other parts of the order or the envelope.
 */
#include "dxtrade/dispatch.hpp"

#include "diag/diag.hpp"
#include "dxtrade/log_text.hpp"

namespace ostrevan::dxtrade {
namespace {

using namespace std::string_literals;

// A wire record given as an object (by name) or as an array (by position).
class WireRecord {
 public:
  // Anything but an object or array is refused, null included; `expected` only goes into the error
  // text. The record points at `v` and copies nothing, so the JSON must outlive it.
  static ReadResult<WireRecord> open(const AnyJson& v, const char* expected) {
    if (!v.is_object() && !v.is_array()) return ReadError{"invalid type: " + describe_json(v) + ", expected " + expected};
    return WireRecord(v);
  }
  // Objects are searched by name, arrays by index, and a missing key or a too short array gives
  // the same shared null. For a quote sent as ["ABC", 1.5] the bid is 1.5, while ask, markPrice
  // and date read as null. The null is static because a reference to it is returned.
  const AnyJson& get(const char* name, std::size_t index) const {
    static const AnyJson null_value;
    if (v_->is_object()) {
      const auto it = v_->find(name);
      return it == v_->end() ? null_value : *it;
    }
    // Elements beyond the last index a reader asks for are ignored, so a longer array still reads.
    return index < v_->size() ? (*v_)[index] : null_value;
  }

 private:
  explicit WireRecord(const AnyJson& v) : v_(&v) {}
  const AnyJson* v_;
};

// All or nothing: the first element that fails ends the read with its error, and the elements read
// before it are dropped. An empty array gives an empty list, but a null body is an error.
template <class T>
ReadResult<std::vector<T>> read_list(const AnyJson& body, const char* expected,
                                     ReadResult<T> (*read_one)(const AnyJson&)) {
  if (!body.is_array()) return ReadError{"invalid type: " + describe_json(body) + ", expected a sequence of " + expected};
  std::vector<T> out;
  out.reserve(body.size());
  for (const AnyJson& element : body) {
    auto r = read_one(element);
    if (!r) return r.error();
    out.push_back(std::move(*r));
  }
  return out;
}

// Makes the enclosing function return the error, so it fits only where the return type can be
// built from that error. The braces keep `r_` local, which allows several uses in one function.
#define OSTREVAN_TRY_FIELD(target, expr) \
  {                                      \
    auto r_ = (expr);                    \
    if (!r_) return r_.error();          \
    target = std::move(*r_);             \
  }

struct QuoteWire {
  std::optional<std::string> symbol;
  std::optional<double> bid, ask, mark_price;
  std::optional<std::int64_t> date;
};
// The numbers are the positions in the array form. Changing one leaves the object form working and
// silently shifts the values of the array form.
ReadResult<QuoteWire> read_quote(const AnyJson& v) {
  auto rec = WireRecord::open(v, "struct QuoteWire");
  if (!rec) return rec.error();
  QuoteWire q;
  OSTREVAN_TRY_FIELD(q.symbol, json_mode::strict_text(rec->get("symbol", 0)));
  OSTREVAN_TRY_FIELD(q.bid, json_mode::strict_number(rec->get("bid", 1)));
  OSTREVAN_TRY_FIELD(q.ask, json_mode::strict_number(rec->get("ask", 2)));
  OSTREVAN_TRY_FIELD(q.mark_price, json_mode::strict_number(rec->get("markPrice", 3)));
  OSTREVAN_TRY_FIELD(q.date, json_mode::strict_integer(rec->get("date", 4)));
  return q;
}

// Only symbol, last and time reach the update. The other fields are still read, so a wrong type in
// one of them rejects the whole message.
struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume, quantity, time, last_direction;
};
ReadResult<TradeWire> read_trade(const AnyJson& v) {
  auto rec = WireRecord::open(v, "struct TradeWire");
  if (!rec) return rec.error();
  TradeWire t;
  OSTREVAN_TRY_FIELD(t.symbol, json_mode::strict_text(rec->get("symbol", 0)));
  OSTREVAN_TRY_FIELD(t.last, json_mode::strict_number(rec->get("last", 1)));
  OSTREVAN_TRY_FIELD(t.volume, json_mode::strict_integer(rec->get("volume", 2)));
  OSTREVAN_TRY_FIELD(t.quantity, json_mode::strict_integer(rec->get("quantity", 3)));
  OSTREVAN_TRY_FIELD(t.time, json_mode::strict_integer(rec->get("time", 4)));
  OSTREVAN_TRY_FIELD(t.last_direction, json_mode::strict_integer(rec->get("lastDirection", 5)));
  return t;
}

// Only checked: a SUMMARY never changes state.
ReadResult<bool> read_summary(const AnyJson& v) {
  auto rec = WireRecord::open(v, "struct SummaryWire");
  if (!rec) return rec.error();
  if (auto r = json_mode::strict_text(rec->get("symbol", 0)); !r) return r.error();
  const char* numbers[] = {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"};
  // The symbol holds position 0, hence i + 1: dayHigh is 1 and prevDayClose is 5, which puts
  // openInterest at 6.
  for (std::size_t i = 0; i < 5; ++i) {
    if (auto r = json_mode::strict_number(rec->get(numbers[i], i + 1)); !r) return r.error();
  }
  if (auto r = json_mode::strict_integer(rec->get("openInterest", 6)); !r) return r.error();
  if (auto r = json_mode::strict_integer(rec->get("quantity", 7)); !r) return r.error();
  return true;
}

// Either half may be missing or null and then keeps its default. A half that is present but
// malformed fails the whole body, even when the other half was good.
ReadResult<update::Accounts> read_accounts_body(const AnyJson& body) {
  auto rec = WireRecord::open(body, "struct AccountsBody");
  if (!rec) return rec.error();
  update::Accounts out;
  const AnyJson& current = rec->get("currentAccount", 0);
  if (!current.is_null()) {
    auto account = read_dxtrade_account(current);
    if (!account) return account.error();
    out.current_account = to_account(*account);
  }
  const AnyJson& available = rec->get("availableAccounts", 1);
  if (!available.is_null()) {
    auto accounts = read_dxtrade_accounts(available);
    if (!accounts) return accounts.error();
    out.available_accounts.reserve(accounts->size());
    for (const auto& a : *accounts) out.available_accounts.push_back(to_account(a));
  }
  return out;
}

// Has two levels of result: an error means a malformed body, an empty optional means a readable
// body without metrics. The dispatcher logs the first as a failure and the second as unhandled.
ReadResult<std::optional<AccountMetrics>> read_metrics_body(const AnyJson& body) {
  auto rec = WireRecord::open(body, "struct AccountMetricsBody");
  if (!rec) return rec.error();
  const AnyJson& all = rec->get("allMetrics", 0);
  if (all.is_null()) return std::optional<AccountMetrics>();
  auto metrics = read_account_metrics(all);
  if (!metrics) return metrics.error();
  return std::optional<AccountMetrics>(std::move(*metrics));
}

ReadResult<std::vector<std::string>> read_destinations_body(const AnyJson& body) {
  auto rec = WireRecord::open(body, "struct ShortLocateDestinationsBody");
  if (!rec) return rec.error();
  auto codes = json_mode::strict_text_list(rec->get("destinationCodes", 0));
  if (!codes) return codes.error();
  // A list without a value becomes an empty one, so the update is sent all the same.
  return codes->value_or(std::vector<std::string>{});
}

void log_unhandled(const WsEnvelope& e) {
  // Tested before the body is turned into text, which would be wasted work for every such message
  // with debugging off.
  if (!debug_enabled()) return;
  const std::string body = compact_json(e.body);
  debug_line("ws", "Unhandled message type=" + e.type + " body=" + std::string(utf8_prefix(body, 200)));
}

void log_failed(const WsEnvelope& e, const std::string& error) {
  if (!debug_enabled()) return;
  debug_line("ws", "Failed to parse " + e.type + " body: " + error);
  log_unhandled(e);
}

}  // namespace

// The assignments here fill only fields that are still absent, so what the platform sent wins. The
// envelope's account is used only when it is not empty.
void complete_order(Order& order, const std::string& envelope_account_id) {
  if (!order.account && !envelope_account_id.empty()) order.account = envelope_account_id;
  if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty()) {
    // nlohmann objects iterate in sorted key order.
    order.instrument = order.instruments->begin().key();
  }
  // The sign of the quantity decides: -5 gives SELL, 5 gives BUY, and 0 counts as BUY. Without a
  // quantity the side stays absent.
  if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
  if (!order.tif) order.tif = order.timeInForce;
  fill_order_times(order);
}

// Appends to `out` and leaves earlier entries alone, so one vector can collect the updates of
// several messages.
void dispatch_message(const WsEnvelope& e, std::vector<BrokerUpdate>& out) {
  const std::string& type = e.type;
  if (type == "ACCOUNTS") {
    auto body = read_accounts_body(e.body);
    if (!body) return log_failed(e, body.error().text);
    out.emplace_back(std::move(*body));
  } else if (type == "ACCOUNT_SWITCHED") {
    // A missing or non-string accountId is no failure here: the update goes out with an empty id.
    std::string id;
    if (e.body.is_object()) {
      const auto it = e.body.find("accountId");
      if (it != e.body.end() && it->is_string()) id = it->get<std::string>();
    }
    debug_line("ws", "ACCOUNT_SWITCHED to " + id);
    out.emplace_back(update::AccountSwitched{std::move(id)});
  } else if (type == "ACCOUNT_METRICS") {
    auto body = read_metrics_body(e.body);
    if (!body) return log_failed(e, body.error().text);
    if (!*body) return log_unhandled(e);
    out.emplace_back(update::AccountMetrics{e.account_id_text(), std::move(**body)});
  } else if (type == "ORDERS") {
    // debug_line makes the same test itself, but its argument would already have been built by
    // then.
    if (debug_enabled()) debug_line("ws", "ORDERS raw body: " + compact_json(e.body));
    auto orders = read_list<Order>(e.body, "struct Order", &read_order);
    if (!orders) return log_failed(e, orders.error().text);
    std::string account = e.account_id_text();
    // Must run before the next line, which moves both the account text and the orders away.
    for (Order& o : *orders) complete_order(o, account);
    out.emplace_back(update::Orders{std::move(account), std::move(*orders)});
  } else if (type == "POSITIONS") {
    if (debug_enabled()) debug_line("ws", "POSITIONS raw body: " + compact_json(e.body));
    auto positions = read_list<Position>(e.body, "struct Position", &read_position);
    if (!positions) return log_failed(e, positions.error().text);
    out.emplace_back(update::Positions{e.account_id_text(), std::move(*positions)});
  } else if (type == "QUOTE") {
    auto quotes = read_list<QuoteWire>(e.body, "struct QuoteWire", &read_quote);
    if (!quotes) return log_failed(e, quotes.error().text);
    for (QuoteWire& q : *quotes) {
      // An element without a symbol cannot be assigned to an instrument and is skipped; the others
      // still go out, one update each.
      if (!q.symbol) continue;
      out.emplace_back(update::PriceUpdate{PriceQuote{std::move(*q.symbol), q.bid, q.ask, q.mark_price, q.date}});
    }
  } else if (type == "TRADE") {
    auto trades = read_list<TradeWire>(e.body, "struct TradeWire", &read_trade);
    if (!trades) return log_failed(e, trades.error().text);
    for (TradeWire& t : *trades) {
      if (!t.symbol) continue;
      // A trade has no bid or ask, so those stay empty and the last price takes the place where a
      // quote carries its mark price. A trade with last 10.5 arrives as a PriceQuote with only
      // 10.5 and the time set.
      out.emplace_back(update::PriceUpdate{PriceQuote{std::move(*t.symbol), std::nullopt, std::nullopt, t.last, t.time}});
    }
  } else if (type == "SUMMARY") {
    // The values are thrown away; reading them serves to report a malformed message in the debug
    // log.
    auto summaries = read_list<bool>(e.body, "struct SummaryWire", &read_summary);
    if (!summaries) return log_failed(e, summaries.error().text);
  } else if (type == "SHORT_LOCATE_DESTINATIONS") {
    auto codes = read_destinations_body(e.body);
    if (!codes) return log_failed(e, codes.error().text);
    out.emplace_back(update::ShortLocateDestinations{std::move(*codes)});
  } else if (type == "INSTRUMENTS") {
    auto instruments = read_list<Instrument>(e.body, "struct Instrument", &read_instrument);
    if (!instruments) return log_failed(e, instruments.error().text);
    out.emplace_back(update::Instruments{std::move(*instruments)});
  } else {
    log_unhandled(e);
  }
}

std::vector<BrokerUpdate> dispatch_message(const WsEnvelope& envelope) {
  std::vector<BrokerUpdate> out;
  dispatch_message(envelope, out);
  return out;
}

}  // namespace ostrevan::dxtrade
