/*
 * Reads the body of one envelope by its type and appends the resulting updates to the caller's
 * vector. dispatch_message picks a view of the body, over the fast reader's document or over a
 * JSON tree, wraps it in Maybe and hands it to dispatch_body. The readers are templates over that
 * view, so one set of rules serves both forms. Each reader gives typed values or an error, and
 * updates are appended only after the read has succeeded, so a body that fails to read leaves the
 * vector as it was.
 */
#include "dxtrade/platform/dispatch.hpp"

#include "diag/diag.hpp"
#include "util/utf8.hpp"
#include "dxtrade/platform/json_view.hpp"
#include "dxtrade/platform/simd_view.hpp"

namespace ostrevan::dxtrade {
namespace {

using namespace std::string_literals;

// A value or a missing one, read as null.
template <class View>
class Maybe {
 public:
  Maybe() = default;
  explicit Maybe(const View& v) : v_(v) {}
  explicit Maybe(const std::optional<View>& v) : v_(v) {}

  // Test kind() before a typed read: boolean() to string() below dereference the view unchecked,
  // and a missing value has none.
  JsonKind kind() const { return v_ ? v_->kind() : JsonKind::null; }
  bool boolean() const { return v_->boolean(); }
  std::int64_t integer() const { return v_->integer(); }
  std::uint64_t big_unsigned() const { return v_->big_unsigned(); }
  double floating() const { return v_->floating(); }
  std::string_view string() const { return v_->string(); }
  std::size_t size() const { return v_ ? v_->size() : 0; }
  // A missing value walks like an empty list: the callback is not called and the result is true,
  // the same as a walk that ran to its end.
  template <class F>
  bool each_element(F&& f) const {
    return !v_ || v_->each_element(std::forward<F>(f));
  }
  template <class F>
  bool each_member(F&& f) const {
    return !v_ || v_->each_member(std::forward<F>(f));
  }
  AnyJson tree() const { return v_ ? v_->tree() : AnyJson(); }
  const std::optional<View>& view() const { return v_; }

 private:
  std::optional<View> v_;
};

std::optional<TreeView> member_of(const TreeView& v, const char* name) {
  const auto it = v.json().find(name);
  if (it == v.json().end()) return std::nullopt;
  return TreeView(*it);
}
std::optional<SimdView> member_of(const SimdView& v, const char* name) { return v.member(name); }
// The bounds test lets an array shorter than the record give missing fields instead of an index
// past its end.
std::optional<TreeView> element_of(const TreeView& v, std::size_t i) {
  if (i >= v.json().size()) return std::nullopt;
  return TreeView(v.json()[i]);
}
std::optional<SimdView> element_of(const SimdView& v, std::size_t i) { return v.element(i); }

// A wire record given as an object (by name) or as an array (by position).
template <class View>
class WireRecord {
 public:
  // Lets through objects and arrays alone, which also proves that the view is present: a missing
  // value has kind null and takes the error path, so the dereference below it holds.
  static ReadResult<WireRecord> open(const Maybe<View>& v, const char* expected) {
    const JsonKind k = v.kind();
    if (k != JsonKind::object && k != JsonKind::array) {
      return ReadError{"invalid type: " + read_rules::describe(v) + ", expected " + expected};
    }
    return WireRecord(*v.view());
  }
  // The name serves the object form and the index the array form, so both must mean the same
  // field: get("bid", 1) finds 1.5 in {"bid":1.5} and in ["X",1.5]. Changing an index changes only
  // how arrays are read.
  Maybe<View> get(const char* name, std::size_t index) const {
    if (v_.kind() == JsonKind::object) return Maybe<View>(member_of(v_, name));
    return Maybe<View>(element_of(v_, index));
  }

 private:
  explicit WireRecord(const View& v) : v_(v) {}
  View v_;
};

// All or nothing: the first element that fails stops the walk, its error is returned and the
// elements already read are dropped. A null or missing body is an error too, not an empty list; an
// empty array gives an empty list.
template <class T, class View, class ReadOne>
ReadResult<std::vector<T>> read_list(const Maybe<View>& body, const char* expected, ReadOne read_one) {
  if (body.kind() != JsonKind::array) {
    return ReadError{"invalid type: " + read_rules::describe(body) + ", expected a sequence of " + expected};
  }
  std::vector<T> out;
  out.reserve(body.size());
  ReadError err;
  const bool ok = body.each_element([&](const auto& element) {
    auto r = read_one(element);
    if (!r) {
      err = std::move(r.error());
      return false;
    }
    out.push_back(std::move(*r));
    return true;
  });
  if (!ok) return err;
  return out;
}

// Assigns the value or leaves the enclosing function with the error, so it fits only functions
// that return a ReadResult. Fields are read in the order written, which decides the error reported
// when several are bad. The braces keep r_ local, so the macro can be used repeatedly in one
// function.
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
template <class View>
ReadResult<QuoteWire> read_quote(const View& v) {
  auto rec = WireRecord<View>::open(Maybe<View>(v), "struct QuoteWire");
  if (!rec) return rec.error();
  QuoteWire q;
  OSTREVAN_TRY_FIELD(q.symbol, read_rules::strict_text(rec->get("symbol", 0)));
  OSTREVAN_TRY_FIELD(q.bid, read_rules::strict_number(rec->get("bid", 1)));
  OSTREVAN_TRY_FIELD(q.ask, read_rules::strict_number(rec->get("ask", 2)));
  OSTREVAN_TRY_FIELD(q.mark_price, read_rules::strict_number(rec->get("markPrice", 3)));
  OSTREVAN_TRY_FIELD(q.date, read_rules::strict_integer(rec->get("date", 4)));
  return q;
}

// Only symbol, last and time reach an update. The other fields are still read, so an error in one
// of them rejects the whole message.
struct TradeWire {
  std::optional<std::string> symbol;
  std::optional<double> last;
  std::optional<std::int64_t> volume, quantity, time, last_direction;
};
template <class View>
ReadResult<TradeWire> read_trade(const View& v) {
  auto rec = WireRecord<View>::open(Maybe<View>(v), "struct TradeWire");
  if (!rec) return rec.error();
  TradeWire t;
  OSTREVAN_TRY_FIELD(t.symbol, read_rules::strict_text(rec->get("symbol", 0)));
  OSTREVAN_TRY_FIELD(t.last, read_rules::strict_number(rec->get("last", 1)));
  OSTREVAN_TRY_FIELD(t.volume, read_rules::strict_integer(rec->get("volume", 2)));
  OSTREVAN_TRY_FIELD(t.quantity, read_rules::strict_integer(rec->get("quantity", 3)));
  OSTREVAN_TRY_FIELD(t.time, read_rules::strict_integer(rec->get("time", 4)));
  OSTREVAN_TRY_FIELD(t.last_direction, read_rules::strict_integer(rec->get("lastDirection", 5)));
  return t;
}

// Only checked: a SUMMARY never changes state.
template <class View>
ReadResult<bool> read_summary(const View& v) {
  auto rec = WireRecord<View>::open(Maybe<View>(v), "struct SummaryWire");
  if (!rec) return rec.error();
  if (auto r = read_rules::strict_text(rec->get("symbol", 0)); !r) return r.error();
  const char* numbers[] = {"dayHigh", "dayLow", "dayOpen", "dayClosePrice", "prevDayClose"};
  // Position 0 is the symbol, so the names start at 1: dayHigh is i = 0 at position 1 and
  // prevDayClose is i = 4 at position 5, which leaves 6 for openInterest.
  for (std::size_t i = 0; i < 5; ++i) {
    if (auto r = read_rules::strict_number(rec->get(numbers[i], i + 1)); !r) return r.error();
  }
  if (auto r = read_rules::strict_integer(rec->get("openInterest", 6)); !r) return r.error();
  if (auto r = read_rules::strict_integer(rec->get("quantity", 7)); !r) return r.error();
  return true;
}

// A nested value read by the record rules (a missing one is null).
template <class R, class View>
ReadResult<R> record_of(const Maybe<View>& v) {
  // One shared null stands in for a missing value, so the record reader alone decides whether that
  // is an error.
  static const AnyJson null_value;
  if (!v.view()) return read_rules::read_record<R>(TreeView(null_value));
  return read_rules::read_record<R>(*v.view());
}
template <class R, class View>
ReadResult<std::vector<R>> records_of(const Maybe<View>& v) {
  static const AnyJson null_value;
  if (!v.view()) return read_rules::read_list<R>(TreeView(null_value));
  return read_rules::read_list<R>(*v.view());
}

// Both members may be absent or null, which leaves that part of the update at its default. A
// member that is present but does not read fails the whole body, even when the other one was good.
template <class View>
ReadResult<update::Accounts> read_accounts_body(const Maybe<View>& body) {
  auto rec = WireRecord<View>::open(body, "struct AccountsBody");
  if (!rec) return rec.error();
  update::Accounts out;
  const Maybe<View> current = rec->get("currentAccount", 0);
  if (current.kind() != JsonKind::null) {
    auto account = record_of<DxTradeAccount>(current);
    if (!account) return account.error();
    out.current_account = to_account(*account);
  }
  const Maybe<View> available = rec->get("availableAccounts", 1);
  if (available.kind() != JsonKind::null) {
    auto accounts = records_of<DxTradeAccount>(available);
    if (!accounts) return accounts.error();
    out.available_accounts.reserve(accounts->size());
    for (const auto& a : *accounts) out.available_accounts.push_back(to_account(a));
  }
  return out;
}

// Has three outcomes: an error, an empty optional when allMetrics is absent or null, and the
// metrics. dispatch_body logs the first two differently and sends an update only for the third.
template <class View>
ReadResult<std::optional<AccountMetrics>> read_metrics_body(const Maybe<View>& body) {
  auto rec = WireRecord<View>::open(body, "struct AccountMetricsBody");
  if (!rec) return rec.error();
  const Maybe<View> all = rec->get("allMetrics", 0);
  if (all.kind() == JsonKind::null) return std::optional<AccountMetrics>();
  auto metrics = record_of<AccountMetrics>(all);
  if (!metrics) return metrics.error();
  return std::optional<AccountMetrics>(std::move(*metrics));
}

template <class View>
ReadResult<std::vector<std::string>> read_destinations_body(const Maybe<View>& body) {
  auto rec = WireRecord<View>::open(body, "struct ShortLocateDestinationsBody");
  if (!rec) return rec.error();
  auto codes = read_rules::strict_text_list(rec->get("destinationCodes", 0));
  if (!codes) return codes.error();
  // No list becomes an empty list, so dispatch_body still sends an update, one without codes.
  return codes->value_or(std::vector<std::string>{});
}

template <class View>
void log_unhandled(const WsEnvelope& e, const Maybe<View>& body) {
  // Tested first because building the tree and its text is wasted work when nothing is logged.
  if (!debug_enabled()) return;
  const std::string text = compact_json(body.tree());
  debug_line("ws", "Unhandled message type=" + e.type + " body=" + std::string(utf8_prefix(text, 200)));
}

// Writes two lines for one failure: the error, then the body through log_unhandled, whose
// "Unhandled" wording therefore also appears for known types.
template <class View>
void log_failed(const WsEnvelope& e, const Maybe<View>& body, const std::string& error) {
  if (!debug_enabled()) return;
  debug_line("ws", "Failed to parse " + e.type + " body: " + error);
  log_unhandled(e, body);
}

template <class View>
ReadResult<Order> read_one_order(const View& v) {
  return read_rules::read_record<Order>(v);
}
template <class View>
ReadResult<Position> read_one_position(const View& v) {
  return read_rules::read_record<Position>(v);
}
template <class View>
ReadResult<Instrument> read_one_instrument(const View& v) {
  return read_rules::read_record<Instrument>(v);
}

template <class View>
void dispatch_body(const WsEnvelope& e, const Maybe<View>& body_value, std::vector<BrokerUpdate>& out);

}  // namespace

// Fills gaps only: a value the platform sent is kept. An empty envelope account id leaves the
// account unset.
void complete_order(Order& order, const std::string& envelope_account_id) {
  if (!order.account && !envelope_account_id.empty()) order.account = envelope_account_id;
  if (!order.instrument && order.instruments && order.instruments->is_object() && !order.instruments->empty()) {
    // nlohmann objects iterate in sorted key order.
    order.instrument = order.instruments->begin().key();
  }
  // The sign gives the side: -100 becomes SELL, while 100 and 0 become BUY. Without a quantity the
  // side stays unset.
  if (!order.side && order.quantity) order.side = *order.quantity >= 0 ? "BUY" : "SELL";
  if (!order.tif) order.tif = order.timeInForce;
  fill_order_times(order);
}

namespace {

// The type must match exactly, including case. QUOTE and TRADE append one update per entry that
// has a symbol, SUMMARY appends none, and the other known types append at most one for the whole
// body.
template <class View>
void dispatch_body(const WsEnvelope& e, const Maybe<View>& body, std::vector<BrokerUpdate>& out) {
  const std::string& type = e.type;
  if (type == "QUOTE") {
    auto quotes = read_list<QuoteWire>(body, "struct QuoteWire", [](const auto& v) { return read_quote(v); });
    if (!quotes) return log_failed(e, body, quotes.error().text);
    for (QuoteWire& q : *quotes) {
      // An entry without a symbol is skipped alone and the rest are kept, unlike a field that
      // fails to read, which drops the whole message.
      if (!q.symbol) continue;
      out.emplace_back(update::PriceUpdate{PriceQuote{std::move(*q.symbol), q.bid, q.ask, q.mark_price, q.date}});
    }
  } else if (type == "TRADE") {
    auto trades = read_list<TradeWire>(body, "struct TradeWire", [](const auto& v) { return read_trade(v); });
    if (!trades) return log_failed(e, body, trades.error().text);
    for (TradeWire& t : *trades) {
      if (!t.symbol) continue;
      // A trade travels as a quote without bid and ask: its last price takes the place of the mark
      // price and its time that of the date. A last of 101.5 thus arrives as mark price 101.5.
      out.emplace_back(
          update::PriceUpdate{PriceQuote{std::move(*t.symbol), std::nullopt, std::nullopt, t.last, t.time}});
    }
  } else if (type == "ACCOUNTS") {
    auto accounts = read_accounts_body(body);
    if (!accounts) return log_failed(e, body, accounts.error().text);
    out.emplace_back(std::move(*accounts));
  } else if (type == "ACCOUNT_SWITCHED") {
    std::string id;
    // This type has no failure path: a body that is not an object, or an accountId that is missing
    // or not a string, leaves the id empty and the update is still sent.
    if (body.kind() == JsonKind::object) {
      const Maybe<View> account = Maybe<View>(member_of(*body.view(), "accountId"));
      if (account.kind() == JsonKind::string) id = account.string();
    }
    // Logged before the move below, which may leave id without its text.
    debug_line("ws", "ACCOUNT_SWITCHED to " + id);
    out.emplace_back(update::AccountSwitched{std::move(id)});
  } else if (type == "ACCOUNT_METRICS") {
    auto metrics = read_metrics_body(body);
    if (!metrics) return log_failed(e, body, metrics.error().text);
    // Metrics that are absent are logged and add no update, so nothing downstream receives an
    // empty set in their place.
    if (!*metrics) return log_unhandled(e, body);
    out.emplace_back(update::AccountMetrics{e.account_id_text(), std::move(**metrics)});
  } else if (type == "ORDERS") {
    // The guard avoids building the tree and text of the whole body, which is not shortened here,
    // when the log is off.
    if (debug_enabled()) debug_line("ws", "ORDERS raw body: " + compact_json(body.tree()));
    auto orders = read_list<Order>(body, "struct Order", [](const auto& v) { return read_one_order(v); });
    if (!orders) return log_failed(e, body, orders.error().text);
    // Read once for the whole message. The loop must finish before the next statement moves the id
    // and the orders into the update.
    std::string account = e.account_id_text();
    for (Order& o : *orders) complete_order(o, account);
    out.emplace_back(update::Orders{std::move(account), std::move(*orders)});
  } else if (type == "POSITIONS") {
    if (debug_enabled()) debug_line("ws", "POSITIONS raw body: " + compact_json(body.tree()));
    auto positions = read_list<Position>(body, "struct Position", [](const auto& v) { return read_one_position(v); });
    if (!positions) return log_failed(e, body, positions.error().text);
    out.emplace_back(update::Positions{e.account_id_text(), std::move(*positions)});
  } else if (type == "SUMMARY") {
    auto summaries = read_list<bool>(body, "struct SummaryWire", [](const auto& v) { return read_summary(v); });
    if (!summaries) return log_failed(e, body, summaries.error().text);
  } else if (type == "SHORT_LOCATE_DESTINATIONS") {
    auto codes = read_destinations_body(body);
    if (!codes) return log_failed(e, body, codes.error().text);
    out.emplace_back(update::ShortLocateDestinations{std::move(*codes)});
  } else if (type == "INSTRUMENTS") {
    auto instruments =
        read_list<Instrument>(body, "struct Instrument", [](const auto& v) { return read_one_instrument(v); });
    if (!instruments) return log_failed(e, body, instruments.error().text);
    out.emplace_back(update::Instruments{std::move(*instruments)});
  } else {
    log_unhandled(e, body);
  }
}

}  // namespace

void dispatch_message(const WsEnvelope& e, std::vector<BrokerUpdate>& out) {
  if (e.parsed) {
    // The fast reader's document. With the debug log on, the tree is read instead: the log lines then name
    // the same first bad field as ever (a tree walks keys in sorted order, the document in text order).
    if (!debug_enabled()) {
      // The views read from the document that e.parsed holds, so the envelope must stay unchanged
      // until this returns. An envelope without a body member gives an empty Maybe, which the
      // readers see as null.
      return dispatch_body(e, Maybe<SimdView>(SimdView(e.parsed->root).member("body")), out);
    }
    // Kept in a named local so that the tree lives until the dispatch below has finished.
    const AnyJson body = e.body_tree();
    return dispatch_body(e, Maybe<TreeView>(TreeView(body)), out);
  }
  // Without a parsed document the body is already a tree inside the envelope and is viewed there.
  dispatch_body(e, Maybe<TreeView>(TreeView(e.body)), out);
}

// An empty result does not by itself mean failure: a good SUMMARY or an empty QUOTE list gives one
// too.
std::vector<BrokerUpdate> dispatch_message(const WsEnvelope& envelope) {
  std::vector<BrokerUpdate> out;
  dispatch_message(envelope, out);
  return out;
}

}  // namespace ostrevan::dxtrade
