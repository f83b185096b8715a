#pragma once
// What the connector knows of each TWS order, from every source: the connect-time and refresh snapshots of
// all open orders, the order-update stream (open orders, statuses, executions), and errors naming an order
// after TWS's first answer. Each message gives the order as it now stands, as one `Order`.
//
// - Orders are keyed like the records (order_key): orders of different API clients never merge.
// - A status arriving before or after its open order is used either way; statuses merge by merged_status,
//   so a late or repeated status never takes an order back from an end or shrinks its fill.
// - Executions count as fills even when TWS sends no status for them: an order whose executions cover its
//   quantity is FILLED. An execution TWS corrects comes again with an execId that differs only after its last
//   "." ("0001f4e8.67890a1b.01.01" -> ".02"): the correction replaces the execution it corrects.
// - A refusal naming an order (an error after its first answer, or one of ours sent and not yet answered)
//   marks the order REJECTED with TWS's text as `statusReason`, until a newer status shows it taken
//   (Submitted, PreSubmitted, Filled). A notice that leaves it alive (404: held for a locate) and a refused
//   cancel or change (161, 10147, 10148 ...) become its `statusReason` and change nothing else.
//
// Thread-safe: the order stream thread and the fetches (any thread) feed it at once.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/tws/messages.hpp"
#include "model/records.hpp"

namespace ostrevan::ibkr {

class OrderBook {
 public:
  // Each returns the order as it now stands, or nothing while its open order is unknown (a status or an
  // execution of an order never described is kept and used once its open order comes).
  std::optional<Order> on_open_order(const tws::OpenOrderMessage& open);
  // An order of ours as it was sent (before TWS's first answer): an error naming it later still reaches a row.
  // Replaced by TWS's own open order when that comes; changes nothing once one is known. `position_effect`
  // ("OPENING" or "CLOSING", what the order does to the position it was sent against) goes with the order
  // from then on as its leg's position effect, which TWS does not report for stock orders.
  void on_sent(const tws::OpenOrderMessage& sent, std::optional<std::string> position_effect = std::nullopt);
  std::optional<Order> on_status(const tws::OrderStatusMessage& status);
  std::optional<Order> on_execution(const tws::ExecutionMessage& execution);
  // An error or notice whose id names an order of `client_id` (TWS gives errors only to the placing client).
  // Nothing for the cancel confirmation (202, the status tells) and for orders not known.
  std::optional<Order> on_order_error(const tws::ErrorMessage& error, std::int32_t client_id);

  // The orders of one snapshot (open orders and statuses in arrival order): each open order converted with
  // everything known for it, in the order of the snapshot.
  std::vector<Order> on_snapshot(const std::vector<tws::Incoming>& messages);

 private:
  struct Entry {
    std::optional<tws::OpenOrderMessage> open;
    std::optional<tws::OrderStatusMessage> status;
    struct Fill {
      std::string exec_id;
      double shares = 0;
      double price = 0;
    };
    std::map<std::string, Fill> executions;  // by execId less its last part: a correction replaces its fill
    double exec_filled = 0;
    double exec_avg = 0;
    // TWS's running totals as the latest execution gave them (they also count fills before this connection).
    double reported_cum = 0;
    double reported_avg = 0;
    bool rejected = false;
    std::string reason;
    std::optional<std::string> effect;
  };
  std::optional<Order> convert_locked(const Entry& e) const;

  std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace ostrevan::ibkr
