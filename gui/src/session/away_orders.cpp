/*
 * Matches the broker's orders with journal rows by one key per order and turns the differences
 * into text and JSON. `away_changes` makes two passes: the broker's list yields new and changed
 * orders, then the journal yields those still open there that the first pass did not meet. Both
 * passes share the `seen` set, so a key gives at most one change. `away_orders_json` takes the
 * finished list and writes absent values as null.
 */
#include "session/away_orders.hpp"

#include <cmath>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "session/session_text.hpp"

namespace ostrevan {
namespace {

// A missing status counts as not final, so such a row is still reported once the broker stops
// listing it.
bool final_status(const std::optional<std::string>& status) {
  static const std::set<std::string> finals{"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
  return status && finals.contains(*status);
}

// With neither id the key is empty, and both passes skip the order because it cannot be matched.
std::string key_of(const std::optional<std::string>& chain, const std::optional<std::string>& id) {
  if (chain) return *chain;
  return id.value_or(std::string());
}

// Absent counts as zero, so a journal row without a fill equals a broker order with 0 filled. The
// tolerance grows with `a` above 1: at 100 it is 1e-7.
bool same_number(const std::optional<double>& a, const std::optional<double>& b) {
  const double x = a.value_or(0.0), y = b.value_or(0.0);
  return std::fabs(x - y) <= 1e-9 * std::max(1.0, std::fabs(x));
}

std::string quantity_text(const std::optional<double>& q) { return q ? plain_number(std::fabs(*q)) : "?"; }

// "FILLED 100 @ 187.48", "WORKING", "PARTIALLY 40".
std::string state_text(const std::optional<std::string>& status, const std::optional<double>& filled,
                       const std::optional<double>& average) {
  std::string out = status.value_or("?");
  // A zero fill is left out, so an untouched order reads just "WORKING"; the price appears only
  // beside a fill.
  if (filled && *filled != 0) {
    out += " " + plain_number(std::fabs(*filled));
    if (average && *average != 0) out += " @ " + plain_number(*average);
  }
  return out;
}

nlohmann::json opt(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(nullptr); }
nlohmann::json opt(const std::optional<double>& v) {
  // JSON cannot express NaN or infinity, so these become null as well.
  return v && std::isfinite(*v) ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace

std::vector<AwayChange> away_changes(const std::string& account, const std::vector<JournalRow>& known,
                                     const std::vector<Order>& listed) {
  std::map<std::string, const JournalRow*> by_key;
  for (const JournalRow& r : known) {
    if (r.account_id != account) continue;
    const std::string key = key_of(r.order_chain_id, r.order_id);
    // If two rows share a key the later one wins. The pointers lead into `known`, which stays
    // unchanged during the call.
    if (!key.empty()) by_key[key] = &r;
  }
  std::vector<AwayChange> out;
  std::set<std::string> seen;
  for (const Order& o : listed) {
    // An order that names no account is taken as belonging to this one.
    if (o.account && !o.account->empty() && *o.account != account) continue;
    const std::string key = key_of(o.orderChainId, o.orderId);
    // The key is marked before the comparison below, so an unchanged order also counts as listed
    // and the second pass does not report it as gone.
    if (key.empty() || !seen.insert(key).second) continue;
    const auto it = by_key.find(key);
    const JournalRow* before = it == by_key.end() ? nullptr : it->second;
    // A different average price alone is no change; only status and filled quantity decide.
    if (before && before->status == o.status && same_number(before->filled_quantity, o.filledQuantity)) continue;
    AwayChange c;
    c.key = key;
    c.instrument = o.instrument.value_or("?");
    c.side = o.side.value_or("?");
    c.quantity = o.quantity;
    c.status_now = o.status;
    c.filled_now = o.filledQuantity;
    c.average_price = o.averagePrice;
    const std::string head = c.instrument + " " + c.side + " " + quantity_text(o.quantity);
    const std::string now = state_text(o.status, o.filledQuantity, o.averagePrice);
    if (before) {
      c.status_before = before->status;
      c.filled_before = before->filled_quantity;
      c.text = head + ": " + state_text(before->status, before->filled_quantity, std::nullopt) + " \u2192 " + now;
    } else {
      c.text = "New: " + head + " " + now;
    }
    out.push_back(std::move(c));
  }
  // Working when we last heard of them, and the broker lists them no more.
  for (const JournalRow& r : known) {
    // A row already final is expected to drop off the broker's list, so its absence is no news.
    if (r.account_id != account || final_status(r.status)) continue;
    const std::string key = key_of(r.order_chain_id, r.order_id);
    if (key.empty() || seen.contains(key)) continue;
    seen.insert(key);
    AwayChange c;
    c.key = key;
    c.instrument = r.instrument.value_or("?");
    c.side = r.side.value_or("?");
    c.quantity = r.quantity;
    // `status_now` and `filled_now` stay empty here, which tells this case apart in the event:
    // both are written as null.
    c.status_before = r.status;
    c.filled_before = r.filled_quantity;
    c.text = c.instrument + " " + c.side + " " + quantity_text(r.quantity) + ": " +
             state_text(r.status, r.filled_quantity, std::nullopt) +
             " \u2192 no longer listed by the broker (filled or cancelled while away)";
    out.push_back(std::move(c));
  }
  return out;
}

std::string away_orders_json(const std::string& account, double since_ms, const std::vector<AwayChange>& changes,
                             const std::optional<std::string>& note) {
  nlohmann::json orders = nlohmann::json::array();
  for (const AwayChange& c : changes) {
    orders.push_back({{"key", c.key},
                      {"instrument", c.instrument},
                      {"side", c.side},
                      {"quantity", opt(c.quantity)},
                      {"status_before", opt(c.status_before)},
                      {"status_now", opt(c.status_now)},
                      {"filled_before", opt(c.filled_before)},
                      {"filled_now", opt(c.filled_now)},
                      {"average_price", opt(c.average_price)},
                      {"text", c.text}});
  }
  nlohmann::json j = {{"account", account}, {"since_ms", since_ms}, {"orders", std::move(orders)}, {"note", opt(note)}};
  // Invalid UTF-8 in a broker's text is replaced instead of making `dump` throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace ostrevan
