#include "ibkr/order_book.hpp"

#include <algorithm>
#include <set>

#include "ibkr/conversions.hpp"
#include "ibkr/tws/client.hpp"
#include "ibkr/tws/error_codes.hpp"

namespace ostrevan::ibkr {

std::optional<Order> OrderBook::convert_locked(const Entry& e) const {
  if (!e.open) return std::nullopt;
  Order o = convert_open_order(*e.open, e.status ? &*e.status : nullptr);
  const double quantity = e.open->total_quantity;
  const double status_filled = e.status ? e.status->filled : 0;
  // Executions that cover every fill the statuses know give the average as corrected (TWS sends a correction
  // as an execution, with no new status).
  if (e.exec_filled > 0 && e.exec_filled >= status_filled - 1e-9 && e.exec_avg > 0) o.averagePrice = e.exec_avg;
  // Executions TWS reported beyond what its statuses said: the order filled that far.
  if (e.exec_filled > status_filled) {
    o.filledQuantity = e.exec_filled;
    o.remainingQuantity = std::max(0.0, quantity - e.exec_filled);
    if (e.exec_avg > 0) o.averagePrice = e.exec_avg;
    if (quantity > 0 && e.exec_filled >= quantity - 1e-9) {
      o.status = map_order_status("Filled");
    } else if (!e.status || !is_terminal_status(e.status->status)) {
      // Part filled: working at the venue whatever the last status said (PreSubmitted ...).
      o.status = map_order_status("Submitted");
    }
  }
  const bool filled = o.status == map_order_status("Filled");
  if (e.rejected && !filled) o.status = map_order_status("Inactive");
  if (!e.reason.empty()) o.statusReason = e.reason;
  if (e.effect) {
    OrderLeg leg;
    leg.instrument = o.instrument;
    leg.positionEffect = e.effect;
    leg.quantity = o.quantity;
    leg.filledQuantity = o.filledQuantity;
    leg.remainingQuantity = o.remainingQuantity;
    leg.averagePrice = o.averagePrice;
    o.legs = std::vector<OrderLeg>{std::move(leg)};
  }
  return o;
}

namespace {

// A status showing the order alive or done at TWS: it answers any earlier refusal.
bool shows_taken(const std::string& status) {
  return status == "Submitted" || status == "PreSubmitted" || status == "Filled";
}

// Whether execId `a` corrects (comes after) `b`, both of one execution: by their parts after the last ".",
// counting in hex as TWS does ("0a" after "09"), the longer one later.
bool later_suffix(const std::string& a, const std::string& b) {
  const std::string sa = a.substr(a.rfind('.') + 1);
  const std::string sb = b.substr(b.rfind('.') + 1);
  if (sa.size() != sb.size()) return sa.size() > sb.size();
  return sa > sb;
}

}  // namespace

void OrderBook::on_sent(const tws::OpenOrderMessage& sent, std::optional<std::string> position_effect) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[order_key(sent.client_id, sent.order_id, sent.perm_id)];
  if (!e.open) e.open = sent;
  e.effect = std::move(position_effect);
}

std::optional<Order> OrderBook::on_open_order(const tws::OpenOrderMessage& open) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[order_key(open.client_id, open.order_id, open.perm_id)];
  e.open = open;
  if (shows_taken(open.status) && (!e.status || !is_terminal_status(e.status->status))) e.rejected = false;
  // The open order carries a status of its own; one later than the last order status counts as a status.
  if (!open.status.empty()) {
    tws::OrderStatusMessage s = e.status.value_or(tws::OrderStatusMessage{});
    s.status = open.status;
    s.order_id = open.order_id;
    s.client_id = open.client_id;
    s.perm_id = open.perm_id;
    // Without an order status yet the open order's own status is used as it stands (no quantities known).
    if (e.status) e.status = merged_status(*e.status, s);
  }
  return convert_locked(e);
}

std::optional<Order> OrderBook::on_status(const tws::OrderStatusMessage& status) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[order_key(status.client_id, status.order_id, status.perm_id)];
  e.status = e.status ? merged_status(*e.status, status) : status;
  // A newer status showing the order taken wins over a refusal before it.
  if (shows_taken(e.status->status) && e.status->status == status.status) e.rejected = false;
  return convert_locked(e);
}

std::optional<Order> OrderBook::on_execution(const tws::ExecutionMessage& x) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[order_key(x.client_id, x.order_id, x.perm_id)];
  // An execution and its corrections share the execId up to its last "."; without an id, each one is its own.
  std::string base = x.exec_id;
  if (const auto dot = base.rfind('.'); dot != std::string::npos) base.erase(dot);
  if (base.empty()) base = "#" + std::to_string(e.executions.size());
  auto [it, added] = e.executions.try_emplace(base);
  if (!added && it->second.exec_id == x.exec_id) return std::nullopt;  // a repeat of the same execution
  // A correction arrives after what it corrects: the later suffix wins, an older one arriving late does not.
  if (!added && !x.exec_id.empty() && later_suffix(it->second.exec_id, x.exec_id)) return std::nullopt;
  it->second = Entry::Fill{x.exec_id, x.shares, x.price};
  double filled = 0;
  double value = 0;
  for (const auto& [key, f] : e.executions) {
    filled += f.shares;
    value += f.shares * f.price;
  }
  e.exec_filled = filled;
  e.exec_avg = filled > 0 ? value / filled : 0;
  // A correction's own totals are not taken: whether they count the execution it corrects again is not known.
  if (added) {
    e.reported_cum = x.cum_qty;
    e.reported_avg = x.avg_price;
  }
  // TWS's own running totals win when they count more (an execution seen before this connection is not in ours).
  if (e.reported_cum > e.exec_filled) {
    e.exec_filled = e.reported_cum;
    if (e.reported_avg > 0) e.exec_avg = e.reported_avg;
  }
  return convert_locked(e);
}

std::optional<Order> OrderBook::on_order_error(const tws::ErrorMessage& error, std::int32_t client_id) {
  if (error.code == tws::order_cancelled_code) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(order_key(client_id, error.id, 0));
  if (it == entries_.end() || !it->second.open) return std::nullopt;
  Entry& e = it->second;
  // A code that is a warning for an order TWS works (321, 329, 399 ...) leaves a live order as it is.
  const bool alive = (e.status && shows_taken(e.status->status)) || shows_taken(e.open->status);
  if (tws::is_notice(error) || (tws::is_order_notice_if_alive(error.code) && alive)) {
    e.reason = tws::notice_text(error);
  } else if (tws::is_action_refusal(error.code)) {
    // A cancel or change TWS refused: the order stands as it was.
    e.reason = tws::error_text(error);
  } else {
    e.reason = tws::error_text(error);
    e.rejected = true;
  }
  return convert_locked(e);
}

std::vector<Order> OrderBook::on_snapshot(const std::vector<tws::Incoming>& messages) {
  std::vector<std::string> keys;
  // Orders whose status came without their open order: TWS's own status changes that arrived while the
  // snapshot was read (a cancel, a fill of an order it no longer lists). They go out too, once known.
  std::vector<std::string> status_only;
  std::lock_guard lock(mutex_);
  for (const auto& m : messages) {
    if (const auto* s = std::get_if<tws::OrderStatusMessage>(&m)) {
      const std::string key = order_key(s->client_id, s->order_id, s->perm_id);
      Entry& e = entries_[key];
      e.status = e.status ? merged_status(*e.status, *s) : *s;
      status_only.push_back(key);
    } else if (const auto* o = std::get_if<tws::OpenOrderMessage>(&m)) {
      const std::string key = order_key(o->client_id, o->order_id, o->perm_id);
      entries_[key].open = *o;
      keys.push_back(key);
    }
  }
  std::vector<Order> out;
  std::set<std::string> emitted;  // an order listed twice goes out once
  keys.insert(keys.end(), status_only.begin(), status_only.end());
  for (const auto& key : keys) {
    if (!emitted.insert(key).second) continue;
    if (auto o = convert_locked(entries_[key])) out.push_back(std::move(*o));
  }
  return out;
}

}  // namespace ostrevan::ibkr
