#include "ibkr/streams.hpp"

#include <map>
#include <thread>

#include "diag/diag.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/tws/error_codes.hpp"

namespace ostrevan::ibkr {

namespace {

void order_stream_thread(std::shared_ptr<IbkrBroker> broker, std::unique_ptr<tws::Subscription> stream,
                         Sender<BrokerUpdate> sender, std::chrono::milliseconds idle) {
  const auto shutdown = broker->shutdown_flag();
  // Keyed like the orders themselves, so orders entered in TWS (all with order id 0) stay apart.
  std::map<std::string, tws::OrderStatusMessage> statuses;
  std::map<std::string, tws::OpenOrderMessage> open_orders;
  while (!shutdown->load()) {
    auto m = stream->try_next();
    if (!m) {
      if (stream->ended()) {
        // The connection to TWS is gone: end the connection's side of it too, so every thread stops, the
        // update channel closes and the page learns the connection is over instead of showing it up.
        diag_line("ibkr", "order update stream ended: " + stream->end_reason());
        broker->disconnect();
        break;
      }
      std::this_thread::sleep_for(idle);
      continue;
    }
    std::optional<Order> order;
    if (const auto* o = std::get_if<tws::OpenOrderMessage>(&*m)) {
      const std::string key = order_key(o->order_id, o->perm_id);
      broker->owners().remember(key, o->client_id);
      open_orders[key] = *o;
      auto s = statuses.find(key);
      order = convert_open_order(*o, s == statuses.end() ? nullptr : &s->second);
    } else if (const auto* st = std::get_if<tws::OrderStatusMessage>(&*m)) {
      const std::string key = order_key(st->order_id, st->perm_id);
      statuses[key] = *st;
      if (auto o2 = open_orders.find(key); o2 != open_orders.end()) order = convert_open_order(o2->second, st);
    }
    if (!order) continue;
    if (!sender.send(update::Orders{broker->current_account(), {std::move(*order)}})) break;
  }
  diag_line("ibkr", "order stream thread exited");
}

void pnl_thread(std::shared_ptr<IbkrBroker> broker, std::unique_ptr<tws::Subscription> pnl,
                Sender<BrokerUpdate> sender) {
  const std::string account = broker->current_account();
  while (auto m = pnl->next()) {
    if (const auto* e = std::get_if<tws::ErrorMessage>(&*m)) {
      if (tws::is_notice(e->code)) continue;
      diag_line("ibkr", "P&L stream failed: " + tws::error_text(*e));
      break;
    }
    const auto* p = std::get_if<tws::PnlMessage>(&*m);
    if (!p) continue;
    auto client = broker->client_handle();
    if (!client) break;
    const auto summary = fetch_account_summary(**client, account);
    client->reset();
    AccountMetrics metrics;
    if (summary) {
      metrics.availableFunds = summary->availableFunds;
      metrics.equity = summary->equity;
      metrics.initialMargin = summary->initialMargin;
      metrics.maintenanceMargin = summary->maintenanceMargin;
      metrics.netLiquidation = summary->netLiquidation;
      metrics.cashWithoutLoan = summary->cashWithoutLoan;
      metrics.stockBuyingPower = summary->stockBuyingPower;
    }
    metrics.openPl = p->unrealized;
    metrics.dayClosedPl = p->realized.value_or(0.0);
    metrics.dayNetPl = p->daily;
    if (!sender.send(update::AccountMetrics{account, metrics})) break;
  }
  diag_line("ibkr", "P&L stream thread exited");
}

void position_thread(std::shared_ptr<IbkrBroker> broker, Sender<BrokerUpdate> sender, StreamTimings timings) {
  const auto shutdown = broker->shutdown_flag();
  while (true) {
    bool stop = false;
    for (int i = 0; i < timings.poll_ticks; ++i) {
      if (shutdown->load()) {
        stop = true;
        break;
      }
      std::this_thread::sleep_for(timings.poll_tick);
    }
    if (stop) break;
    auto client = broker->client_handle();
    if (!client) break;
    const std::string account = broker->current_account();
    auto positions = fetch_positions(**client, account);
    client->reset();
    if (!sender.send(update::Positions{account, std::move(positions)})) break;
  }
  diag_line("ibkr", "position polling thread exited");
}

}  // namespace

IbkrStreams::IbkrStreams(std::unique_ptr<tws::Subscription> order_updates, std::unique_ptr<tws::Subscription> pnl,
                         std::shared_ptr<IbkrBroker> broker, StreamTimings timings)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      broker_(std::move(broker)),
      timings_(timings) {}

StreamHandle IbkrStreams::start() {
  auto [sender, receiver] = make_channel<BrokerUpdate>();
  broker_->set_update_sender(sender);
  std::thread poller([broker = broker_, orders = std::move(order_updates_), pnl = std::move(pnl_),
                      sender = std::move(sender), timings = timings_]() mutable {
    std::thread(order_stream_thread, broker, std::move(orders), sender, timings.order_idle).detach();
    std::thread(pnl_thread, broker, std::move(pnl), sender).detach();
    position_thread(std::move(broker), std::move(sender), timings);
  });
  return StreamHandle{std::move(receiver), std::move(poller)};
}

}  // namespace ostrevan::ibkr
