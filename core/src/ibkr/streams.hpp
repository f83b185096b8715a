#pragma once
// IbkrStreams: the one-shot start of an IBKR session's three update threads.
//
// - Position polling: every `poll_ticks` x `poll_tick` (ten times one second), the positions of the current
//   account as one `Positions` update (empty after a failed fetch).
// - Order stream: open orders and order statuses of the order-update stream, each as an `Orders` update
//   holding that one order; it polls without blocking and sleeps `order_idle` when nothing is queued.
// - Profit and loss: for each P&L update of the account current at its start, a summary round trip and one
//   `AccountMetrics` update.
// Each writes "[ibkr] ... thread exited" when it ends: at disconnect (shutdown flag, or the connection's end
// for the P&L thread), when the receiving end is gone, or when the client is gone. Threads are never joined.

#include <chrono>
#include <memory>

#include "broker/broker.hpp"
#include "ibkr/ibkr_broker.hpp"
#include "ibkr/tws/subscription.hpp"

namespace ostrevan::ibkr {

struct StreamTimings {
  std::chrono::milliseconds poll_tick{1'000};
  int poll_ticks = 10;
  std::chrono::milliseconds order_idle{100};
};

class IbkrStreams : public StreamStarter {
 public:
  IbkrStreams(std::unique_ptr<tws::Subscription> order_updates, std::unique_ptr<tws::Subscription> pnl,
              std::shared_ptr<IbkrBroker> broker, StreamTimings timings = {});
  StreamHandle start() override;

 private:
  std::unique_ptr<tws::Subscription> order_updates_;
  std::unique_ptr<tws::Subscription> pnl_;
  std::shared_ptr<IbkrBroker> broker_;
  StreamTimings timings_;
};

}  // namespace ostrevan::ibkr
