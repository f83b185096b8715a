#pragma once
// How long each order sent from here took at each stage: the trader's key press (or click) as the page
// stamped it, the hand-over to the broker, the broker's first word of it (its acceptance, or its first report
// on the stream when that came first) and its first fill, each as milliseconds since 1970-01-01 UTC.
//
// The trading commands stamp the send and the acceptance (which names the broker's order id); the state
// pump hands over every order report. Reports that come before the acceptance (a push stream is often
// quicker than the REST reply, and TWS reports an order before its placement is confirmed) are remembered
// for a while by account and order id, so the acceptance finds them. Each time an order's stamps change,
// the publisher is called with them (the journal and the page take them from there).
//
// Locks itself; any thread. The publisher runs with no lock of the book held.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "journal/order_journal.hpp"
#include "model/records.hpp"

namespace ostrevan {

struct OrderLatency {
  std::string account_id;
  std::string order_id;
  OrderStamps stamps;
  bool operator==(const OrderLatency&) const = default;
};

// The broker's order id in a placement's confirmation: DXtrade's JSON reply carries "orderId", TWS's text
// reads "Order <id> submitted". Nothing when it names none.
std::optional<std::string> confirmation_order_id(const std::string& confirmation);

// [{"account", "orderId", "key_press_ms", "sent_ms", "acknowledged_ms", "first_fill_ms"}, ...], absent stamps
// as null; one object for `order_latency_json`.
std::string order_latency_json(const OrderLatency& latency);
std::string order_latencies_json(const std::vector<OrderLatency>& all);

// Milliseconds since 1970-01-01 UTC of the system clock, with a fraction.
double epoch_ms_now();

class OrderLatencyBook {
 public:
  using Ticket = std::uint64_t;
  using Publisher = std::function<void(const OrderLatency&)>;

  void set_publisher(Publisher publisher);

  // The order is handed to the broker now. `key_press_ms`: when the page says the trader pressed the key that
  // sent it; kept only when it lies in the 10 s before now (or a moment after: the clocks are the same
  // machine's), since it comes from the page.
  Ticket sent(std::optional<double> key_press_ms, double now_ms = epoch_ms_now());
  // The broker accepted the order of `ticket` as `order_id` for `account`.
  void acknowledged(Ticket ticket, const std::string& account, const std::optional<std::string>& order_id,
                    double now_ms = epoch_ms_now());
  // The broker refused it (or it never went): the ticket is forgotten.
  void refused(Ticket ticket);
  // An order report of `account` reached the shell.
  void reported(const std::string& account, const Order& order, double now_ms = epoch_ms_now());

  // Every order sent on this connection with the stamps known so far, oldest first.
  std::vector<OrderLatency> all() const;
  // Forgets everything (a new connection).
  void clear();

 private:
  struct Pending {
    std::optional<double> key_press_ms;
    double sent_ms = 0;
  };
  struct Seen {
    double first_report_ms = 0;
    std::optional<double> first_fill_ms;
  };
  using Key = std::pair<std::string, std::string>;  // account, order id

  void publish(const std::optional<OrderLatency>& changed);

  mutable std::mutex mutex_;
  Publisher publisher_;
  Ticket next_ = 1;
  std::map<Ticket, Pending> pending_;
  std::map<Key, OrderStamps> known_;
  std::vector<Key> known_order_;
  // Reports of orders not (yet) known to be ours, the latest ones only.
  std::map<Key, Seen> seen_;
  std::deque<Key> seen_order_;
};

// One order's way out from its hand-over to the broker: `acknowledged` with the broker's confirmation once it
// took the order; forgotten when the ticket goes without that (a refusal, a failure). One thread.
class LatencyTicket {
 public:
  LatencyTicket(OrderLatencyBook& book, std::optional<double> key_press_ms)
      : book_(book), ticket_(book.sent(key_press_ms)) {}
  LatencyTicket(const LatencyTicket&) = delete;
  LatencyTicket& operator=(const LatencyTicket&) = delete;
  ~LatencyTicket() {
    if (!done_) book_.refused(ticket_);
  }
  void acknowledged(const std::string& account, const std::string& confirmation) {
    done_ = true;
    book_.acknowledged(ticket_, account, confirmation_order_id(confirmation));
  }

 private:
  OrderLatencyBook& book_;
  OrderLatencyBook::Ticket ticket_;
  bool done_ = false;
};

}  // namespace ostrevan
