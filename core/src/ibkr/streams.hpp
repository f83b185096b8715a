#pragma once
// IbkrStreams: the one-shot start of an IBKR session's three update threads.
//
// - Positions: the positions subscription stays open for the connection; each position report TWS pushes is
//   applied as it comes, and the current account's list goes out as one `Positions` update (also at once
//   after an account switch: the subscription covers every account). Every `poll_ticks` x `poll_tick` the
//   whole list is asked for again as a safety net; a list that does not come within the reply bound leaves
//   the last list standing and the status text says that the positions could not be refreshed.
// - Order stream: open orders, order statuses, executions (and commission reports) and errors naming an
//   order, through the connector's order book, each as an `Orders` update holding that one order under its
//   own account. It also watches the session: TWS's connectivity notices (1100/2110 until 1101/1102) become
//   the status text, 1101 asks for every subscription again, and a socket silent for `idle_probe` is asked
//   for the time; no answer within `probe_answer` ends the connection with a reason the page shows. It polls
//   without blocking and sleeps `order_idle` when nothing is queued.
// - Profit and loss: for each P&L update of the current account, a summary round trip and one
//   `AccountMetrics` update; after an account switch (or 1101) the P&L subscription is opened anew for the
//   account then current.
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
  // Silence on the socket for this long brings a time request (one small message, far below TWS's rate);
  // no answer within `probe_answer` ends the connection. A dead socket is so noticed within idle_probe +
  // probe_answer + order_idle of its last message: 4.1 s.
  std::chrono::milliseconds idle_probe{1'500};
  std::chrono::milliseconds probe_answer{2'500};
};

// Status notes (IbkrBroker::set_status_note) set by the threads.
inline constexpr const char* connectivity_note = "connectivity";
inline constexpr const char* server_link_note = "server-link";
inline constexpr const char* positions_note = "positions";

class IbkrStreams : public StreamStarter {
 public:
  // `positions`: the position reports connect fetched. The list the page sees starts from them, so the
  // subscription's first answer, which comes one report at a time, never shows as a shorter list.
  IbkrStreams(std::unique_ptr<tws::Subscription> order_updates, std::unique_ptr<tws::Subscription> pnl,
              std::shared_ptr<IbkrBroker> broker, StreamTimings timings = {},
              std::vector<tws::PositionMessage> positions = {});
  StreamHandle start() override;

 private:
  std::unique_ptr<tws::Subscription> order_updates_;
  std::unique_ptr<tws::Subscription> pnl_;
  std::shared_ptr<IbkrBroker> broker_;
  StreamTimings timings_;
  std::vector<tws::PositionMessage> positions_;
};

}  // namespace ostrevan::ibkr
