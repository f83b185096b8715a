#include "ibkr/order_book.hpp"

#include <algorithm>

#include "ibkr/conversions.hpp"
#include "ibkr/tws/client.hpp"
#include "ibkr/tws/error_codes.hpp"

namespace ostrevan::ibkr {

std::optional<Order> OrderBook::convert_locked(const Entry& e) const {
  if (!e.open) return std::nullopt;
  Order o = convert_open_order(*e.open, e.status ? &*e.status : nullptr);
  const double quantity = e.open->total_quantity;
  const double status_filled = e.status ? e.status->filled : 0;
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
  return o;
}

namespace {

// A status showing the order alive or done at TWS: it answers any earlier refusal.
bool shows_taken(const std::string& status) {
  return status == "Submitted" || status == "PreSubmitted" || status == "Filled";
}

}  // namespace

void OrderBook::on_sent(const tws::OpenOrderMessage& sent) {
  std::lock_guard lock(mutex_);
  Entry& e = entries_[order_key(sent.client_id, sent.order_id, sent.perm_id)];
  if (!e.open) e.open = sent;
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
  if (!x.exec_id.empty() && !e.exec_ids.insert(x.exec_id).second) return std::nullopt;  // a repeat
  const double before = e.exec_filled;
  e.exec_filled += x.shares;
  e.exec_avg = e.exec_filled > 0 ? (e.exec_avg * before + x.price * x.shares) / e.exec_filled : 0;
  // TWS's own running totals win when given (an execution seen before this connection is not in ours).
  if (x.cum_qty > e.exec_filled) {
    e.exec_filled = x.cum_qty;
    if (x.avg_price > 0) e.exec_avg = x.avg_price;
  }
  return convert_locked(e);
}

std::optional<Order> OrderBook::on_order_error(const tws::ErrorMessage& error, std::int32_t client_id) {
  if (error.code == tws::order_cancelled_code) return std::nullopt;
  std::lock_guard lock(mutex_);
  auto it = entries_.find(order_key(client_id, error.id, 0));
  if (it == entries_.end() || !it->second.open) return std::nullopt;
  Entry& e = it->second;
  if (tws::is_notice(error.code)) {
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
  {
    std::lock_guard lock(mutex_);
    for (const auto& m : messages) {
      if (const auto* s = std::get_if<tws::OrderStatusMessage>(&m)) {
        Entry& e = entries_[order_key(s->client_id, s->order_id, s->perm_id)];
        e.status = e.status ? merged_status(*e.status, *s) : *s;
      } else if (const auto* o = std::get_if<tws::OpenOrderMessage>(&m)) {
        const std::string key = order_key(o->client_id, o->order_id, o->perm_id);
        entries_[key].open = *o;
        keys.push_back(key);
      }
    }
  }
  std::vector<Order> out;
  std::lock_guard lock(mutex_);
  for (const auto& key : keys) {
    if (auto o = convert_locked(entries_[key])) out.push_back(std::move(*o));
  }
  return out;
}

}  // namespace ostrevan::ibkr
