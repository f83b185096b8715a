#pragma once
// The shell's shared state, reachable from every command handler. Six slots, each behind its own lock
// (runtime/slot.hpp); the only nesting allowed is `app_state` then `journal`.
//
// Created once at start-up with the loaded settings (or none) in `config`; every other slot starts empty or
// false. The session controller writes `app_state`, `connected`, `pump_stop`, `broker` and `journal`; the
// settings commands write `config`. Beside them, the daily loss lockout, shared by the session controller
// (which loads it on connect and feeds it the metrics) and the trading commands (which ask it at order time).

#include <memory>
#include <optional>

#include "broker/broker.hpp"
#include "config/config.hpp"
#include "model/records.hpp"
#include "runtime/slot.hpp"
#include "session/loss_lockout.hpp"
#include "session/order_latency.hpp"
#include "session/quote_clock.hpp"
#include "session/working_orders.hpp"

namespace ostrevan {

// The sending side of the order journal's queue; defined by the journal.
class OrderLogger;

struct ShellState {
  explicit ShellState(std::optional<Config> loaded = std::nullopt) : config(std::move(loaded)) {}

  Slot<std::optional<AppState>> app_state;
  Slot<bool> connected{false};
  Slot<bool> pump_stop{false};
  Slot<std::optional<Config>> config;
  Slot<std::shared_ptr<Broker>> broker;
  Slot<std::shared_ptr<OrderLogger>> journal;
  // The daily loss lockout (locks itself; never touched with a slot lock held when it may write its file).
  LossLockout loss_lockout;
  // When the shell received each symbol's quote, for the quote-age gate (the state pump stamps them; a new
  // connection or account forgets them all).
  QuoteClock quote_clock;
  // The orders working at the broker and those sent but not reported yet (locks itself; fed by the state
  // pump and the trading commands, asked by closes and the order gates).
  WorkingOrders working_orders;
  // The stages of each order sent on this connection (the trading commands stamp them, the state pump adds
  // the reports; locks itself).
  OrderLatencyBook order_latency;
  // The connection's outbound queue while its requests are paced; null otherwise.
  Slot<std::shared_ptr<OutboundPacer>> outbound;
};

}  // namespace ostrevan
