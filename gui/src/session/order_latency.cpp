/*
 * Follows each order from its send to its first fill and publishes the stamps when they change.
 * sent opens a pending ticket, which acknowledged turns into a known order under account and order
 * id, or refused drops. reported stamps the first fill of a known order; while any ticket is
 * pending it also remembers reports of unknown orders, which acknowledged later merges in. One
 * mutex guards all these tables, and it is released before publish runs, because publish takes it
 * again.
 */
#include "session/order_latency.hpp"

#include <chrono>
#include <cmath>
#include <regex>

#include <nlohmann/json.hpp>

namespace ostrevan {
namespace {

// How many reports of orders not known to be ours are remembered for an acceptance still to come.
constexpr std::size_t seen_limit = 512;
// A key press the page reports must lie this close before the send (or after it, for clock granularity).
constexpr double key_press_window_ms = 10'000;
constexpr double key_press_slack_ms = 50;

// A partial fill counts too: a non-zero filled quantity is enough, whatever the status says.
bool filled(const Order& order) {
  return (order.filledQuantity && *order.filledQuantity != 0) || order.status == "FILLED";
}

nlohmann::json stamp_json(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return nullptr;
  return *v;
}

}  // namespace

std::optional<std::string> confirmation_order_id(const std::string& confirmation) {
  const auto start = confirmation.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return std::nullopt;
  if (confirmation[start] == '{') {
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and so
    // yields no id.
    const auto doc = nlohmann::json::parse(confirmation, nullptr, false);
    if (!doc.is_object()) return std::nullopt;
    // orderId wins over orderChainId; a key holding null or another unusable type falls through to
    // the next one.
    for (const char* key : {"orderId", "orderChainId"}) {
      const auto it = doc.find(key);
      if (it == doc.end()) continue;
      if (it->is_string()) return it->get<std::string>();
      if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
      if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
    }
    return std::nullopt;
  }
  // Built once, on first use. "Order 42 submitted" gives "42".
  static const std::regex order_text(R"(\bOrder\s+(\S+)\s+(?:submitted|placed)\b)", std::regex::icase);
  std::smatch m;
  if (std::regex_search(confirmation, m, order_text)) return m[1].str();
  return std::nullopt;
}

std::string order_latency_json(const OrderLatency& l) {
  nlohmann::json j = {{"account", l.account_id},
                      {"orderId", l.order_id},
                      {"key_press_ms", stamp_json(l.stamps.key_press_ms)},
                      {"sent_ms", stamp_json(l.stamps.sent_ms)},
                      {"acknowledged_ms", stamp_json(l.stamps.acknowledged_ms)},
                      {"first_fill_ms", stamp_json(l.stamps.first_fill_ms)}};
  // Invalid UTF-8 in an id is replaced, where the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string order_latencies_json(const std::vector<OrderLatency>& all) {
  std::string out = "[";
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (i > 0) out += ',';
    out += order_latency_json(all[i]);
  }
  out += ']';
  return out;
}

double epoch_ms_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(now).count();
}

void OrderLatencyBook::set_publisher(Publisher publisher) {
  std::lock_guard lock(mutex_);
  publisher_ = std::move(publisher);
}

OrderLatencyBook::Ticket OrderLatencyBook::sent(std::optional<double> key_press_ms, double now_ms) {
  // With now_ms at 100,000, a press at 90,000 is kept, one at 89,999 is dropped, and one at
  // 100,030 is kept but pulled back to 100,000 below. The negated form also drops NaN.
  if (key_press_ms && !(std::isfinite(*key_press_ms) && *key_press_ms >= now_ms - key_press_window_ms &&
                        *key_press_ms <= now_ms + key_press_slack_ms)) {
    key_press_ms.reset();
  }
  // The page's clock ticks in coarser steps: a press stamped a hair after the send was still before it.
  if (key_press_ms && *key_press_ms > now_ms) key_press_ms = now_ms;
  std::lock_guard lock(mutex_);
  const Ticket t = next_++;
  pending_[t] = Pending{key_press_ms, now_ms};
  return t;
}

void OrderLatencyBook::acknowledged(Ticket ticket, const std::string& account,
                                    const std::optional<std::string>& order_id, double now_ms) {
  std::optional<OrderLatency> changed;
  {
    std::lock_guard lock(mutex_);
    const auto it = pending_.find(ticket);
    if (it == pending_.end()) return;
    const Pending p = it->second;
    // The ticket is used up even when the broker named no id, so a second call for it does
    // nothing.
    pending_.erase(it);
    if (!order_id || order_id->empty()) return;
    const Key key{account, *order_id};
    OrderStamps stamps;
    stamps.key_press_ms = p.key_press_ms;
    stamps.sent_ms = p.sent_ms;
    stamps.acknowledged_ms = now_ms;
    if (auto seen = seen_.find(key); seen != seen_.end()) {
      // The stream reported it first: that was the broker's first word of it.
      if (seen->second.first_report_ms >= p.sent_ms && seen->second.first_report_ms < now_ms) {
        stamps.acknowledged_ms = seen->second.first_report_ms;
      }
      if (seen->second.first_fill_ms && *seen->second.first_fill_ms >= p.sent_ms) {
        stamps.first_fill_ms = seen->second.first_fill_ms;
      }
      seen_.erase(seen);
    }
    // all() lists orders in the order their acceptances arrived, since the map itself sorts by
    // key.
    if (known_.emplace(key, stamps).second) known_order_.push_back(key);
    changed = OrderLatency{account, *order_id, stamps};
  }
  publish(changed);
}

void OrderLatencyBook::refused(Ticket ticket) {
  std::lock_guard lock(mutex_);
  pending_.erase(ticket);
}

void OrderLatencyBook::reported(const std::string& account, const Order& order, double now_ms) {
  if (!order.orderId || order.orderId->empty()) return;
  std::optional<OrderLatency> changed;
  {
    std::lock_guard lock(mutex_);
    Key key{order.account.value_or(account), *order.orderId};
    // An account that is present but empty also falls back to the caller's, so the key matches the
    // one acknowledged builds.
    if (key.first.empty()) key.first = account;
    if (auto it = known_.find(key); it != known_.end()) {
      // Only the first fill is stamped; later reports change nothing and publish nothing.
      if (it->second.first_fill_ms || !filled(order)) return;
      it->second.first_fill_ms = now_ms;
      changed = OrderLatency{key.first, key.second, it->second};
    } else {
      // Not (yet) known to be ours: remembered in case its acceptance is still on its way.
      if (pending_.empty()) return;
      // try_emplace leaves an existing entry alone, so the time of the first report survives later
      // ones.
      auto [seen, inserted] = seen_.try_emplace(key, Seen{now_ms, std::nullopt});
      if (inserted) {
        seen_order_.push_back(key);
        while (seen_order_.size() > seen_limit) {
          // The oldest key goes first. It may already have been claimed by acknowledged, and then
          // the erase does nothing.
          seen_.erase(seen_order_.front());
          seen_order_.pop_front();
        }
      }
      if (!seen->second.first_fill_ms && filled(order)) seen->second.first_fill_ms = now_ms;
      return;
    }
  }
  publish(changed);
}

std::vector<OrderLatency> OrderLatencyBook::all() const {
  std::lock_guard lock(mutex_);
  std::vector<OrderLatency> out;
  out.reserve(known_order_.size());
  for (const Key& k : known_order_) out.push_back(OrderLatency{k.first, k.second, known_.at(k)});
  return out;
}

// next_ keeps counting, so a late answer to an old ticket cannot match a new one. The publisher
// stays set.
void OrderLatencyBook::clear() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  known_.clear();
  known_order_.clear();
  seen_.clear();
  seen_order_.clear();
}

void OrderLatencyBook::publish(const std::optional<OrderLatency>& changed) {
  if (!changed) return;
  Publisher publisher;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock and called without it, so the publisher may call back into the book
    // without deadlock. A call already under way can still reach a publisher that has just been
    // replaced.
    publisher = publisher_;
  }
  if (publisher) publisher(*changed);
}

}  // namespace ostrevan
