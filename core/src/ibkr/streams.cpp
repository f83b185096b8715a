#include "ibkr/streams.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <thread>

#include "diag/diag.hpp"
#include "ibkr/conversions.hpp"
#include "ibkr/fetch.hpp"
#include "ibkr/tws/connection.hpp"
#include "ibkr/tws/error_codes.hpp"

namespace ostrevan::ibkr {

namespace {

using Clock = std::chrono::steady_clock;

// What a connectivity notice (id -1) does to the status text. 1100 (TWS lost IB) shows until 1101/1102; 2110
// (TWS's link to the server broken) until those or a farm's "connection is OK".
constexpr const char* link_lost_text =
    "TWS lost its connection to IB (1100): quotes, orders and figures are not current";
constexpr const char* server_link_broken_text =
    "TWS's connection to the IB server is broken (2110): quotes, orders and figures are not current";

void on_connectivity(IbkrBroker& broker, const tws::ErrorMessage& e) {
  switch (e.code) {
    case tws::connectivity_lost_code:
      diag_line("ibkr", "TWS connectivity: " + tws::notice_text(e));
      broker.set_status_note(connectivity_note, link_lost_text);
      return;
    case tws::server_link_broken_code:
      diag_line("ibkr", "TWS connectivity: " + tws::notice_text(e));
      broker.set_status_note(server_link_note, server_link_broken_text);
      return;
    case tws::connectivity_restored_data_lost_code:
    case tws::connectivity_restored_code:
      diag_line("ibkr", "TWS connectivity: " + tws::notice_text(e));
      broker.set_status_note(connectivity_note, std::nullopt);
      broker.set_status_note(server_link_note, std::nullopt);
      // Data lost: every subscription is asked for again.
      if (e.code == tws::connectivity_restored_data_lost_code) broker.resubscribe_after_data_loss();
      return;
    case 2104:  // market-data farm connection OK
    case 2106:  // historical-data farm OK
    case 2158:  // sec-def farm OK
      broker.set_status_note(server_link_note, std::nullopt);
      return;
    default: return;
  }
}

// "5 s", "2.5 s", "300 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  if (d.count() >= 1000 && d.count() % 100 == 0) {
    return std::to_string(d.count() / 1000) + "." + std::to_string(d.count() % 1000 / 100) + " s";
  }
  return std::to_string(d.count()) + " ms";
}

void order_stream_thread(std::shared_ptr<IbkrBroker> broker, std::unique_ptr<tws::Subscription> stream,
                         Sender<BrokerUpdate> sender, StreamTimings timings) {
  const auto shutdown = broker->shutdown_flag();
  const std::int32_t own = broker->own_client_id();
  OrderBook& book = broker->order_book();
  std::optional<Clock::time_point> probe_sent;
  while (!shutdown->load()) {
    auto m = stream->try_next();
    if (!m) {
      if (stream->ended()) {
        // The connection to TWS is gone: end the connection's side of it too, so every thread stops, the
        // update channel closes and the page learns the connection is over instead of showing it up.
        diag_line("ibkr", "order update stream ended: " + stream->end_reason());
        // The last word before the channel closes: the page shows it beside "Disconnected".
        broker->set_status_note("ended", "The connection to TWS/Gateway closed (" + stream->end_reason() + ")");
        broker->disconnect();
        break;
      }
      // A socket that stays silent may be dead without saying so: ask for the time, and end the
      // connection when not even that is answered.
      auto client = broker->client_handle();
      if (!client) break;
      const auto now = Clock::now();
      const auto last = (*client)->last_read();
      if (probe_sent && last >= *probe_sent) probe_sent.reset();
      if (probe_sent && now - *probe_sent >= timings.probe_answer) {
        client->reset();
        broker->end_connection("TWS/Gateway stopped answering (no reply to a time request within " +
                               duration_text(timings.probe_answer) + "); the connection was ended");
        break;
      }
      if (!probe_sent && now - last >= timings.idle_probe) {
        probe_sent = now;
        (void)(*client)->request_current_time();
      }
      client->reset();
      std::this_thread::sleep_for(timings.order_idle);
      continue;
    }
    std::optional<Order> order;
    if (const auto* o = std::get_if<tws::OpenOrderMessage>(&*m)) {
      broker->owners().remember(o->client_id, o->order_id);
      order = book.on_open_order(*o);
    } else if (const auto* st = std::get_if<tws::OrderStatusMessage>(&*m)) {
      order = book.on_status(*st);
    } else if (const auto* x = std::get_if<tws::ExecutionMessage>(&*m)) {
      order = book.on_execution(*x);
    } else if (const auto* c = std::get_if<tws::CommissionReport>(&*m)) {
      debug_line("ibkr",
                 "commission " + std::to_string(c->commission) + " " + c->currency + " for execution " + c->exec_id);
    } else if (const auto* e = std::get_if<tws::ErrorMessage>(&*m)) {
      if (e->id == -1) {
        on_connectivity(*broker, *e);
      } else {
        order = book.on_order_error(*e, own);
      }
    }
    if (!order) continue;
    // Each order under its own account: an order of another account is journaled as that account's.
    std::string account = order->account.value_or(std::string());
    if (account.empty()) account = broker->current_account();
    if (!sender.send(update::Orders{std::move(account), {std::move(*order)}})) break;
  }
  diag_line("ibkr", "order stream thread exited");
}

void pnl_thread(std::shared_ptr<IbkrBroker> broker, std::unique_ptr<tws::Subscription> pnl, Sender<BrokerUpdate> sender,
                StreamTimings timings) {
  const auto shutdown = broker->shutdown_flag();
  std::string account = broker->current_account();
  std::uint64_t generation = broker->pnl_generation();
  const auto slice = std::max(timings.order_idle, std::chrono::milliseconds(50));
  while (!shutdown->load()) {
    if (broker->pnl_generation() != generation) {
      // The account changed (or TWS lost its data): a new subscription for the account current now.
      generation = broker->pnl_generation();
      account = broker->current_account();
      pnl.reset();  // cancels the old one
      auto client = broker->client_handle();
      if (!client) break;
      auto fresh = (*client)->pnl((*client)->next_request_id(), account, "");
      if (fresh) {
        pnl = std::move(*fresh);
      } else {
        // Noted, and asked again at the next switch or restored link: the thread goes on.
        diag_line("ibkr", "P&L stream for " + account + " failed: " + fresh.error().text);
      }
    }
    if (!pnl) {
      std::this_thread::sleep_for(slice);
      continue;
    }
    auto m = pnl->next_for(slice);
    if (!m) {
      if (pnl->ended()) {
        diag_line("ibkr", "P&L stream for " + account + " ended: " + pnl->end_reason());
        pnl.reset();
      }
      continue;
    }
    if (const auto* e = std::get_if<tws::ErrorMessage>(&*m)) {
      if (tws::is_notice(*e)) continue;
      // TWS ended this request: the next switch or restored link asks again.
      diag_line("ibkr", "P&L stream failed: " + tws::error_text(*e));
      pnl.reset();
      continue;
    }
    const auto* p = std::get_if<tws::PnlMessage>(&*m);
    if (!p) continue;
    auto client = broker->client_handle();
    if (!client) break;
    const auto summary = fetch_account_summary(**client, account);
    client->reset();
    // Figures of an account no longer current are not sent: the new account's come with its own stream.
    if (broker->pnl_generation() != generation) continue;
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

void upsert(std::vector<tws::PositionMessage>& list, const tws::PositionMessage& p) {
  auto it = std::find_if(list.begin(), list.end(), [&](const tws::PositionMessage& q) {
    return q.account == p.account && q.contract.con_id == p.contract.con_id;
  });
  if (it == list.end()) {
    list.push_back(p);
  } else {
    *it = p;
  }
}

void position_thread(std::shared_ptr<IbkrBroker> broker, Sender<BrokerUpdate> sender, StreamTimings timings,
                     std::vector<tws::PositionMessage> live) {
  const auto shutdown = broker->shutdown_flag();
  std::unique_ptr<tws::Subscription> sub;
  std::chrono::milliseconds reply_bound{30'000};
  {
    auto client = broker->client_handle();
    if (!client) {
      diag_line("ibkr", "position polling thread exited");
      return;
    }
    reply_bound = (*client)->reply_timeout();
    auto opened = (*client)->position_updates();
    if (!opened) {
      diag_line("ibkr", "positions subscription failed: " + opened.error().text);
      diag_line("ibkr", "position polling thread exited");
      return;
    }
    sub = std::move(*opened);
  }
  const auto period = timings.poll_tick * std::max(1, timings.poll_ticks);
  // `live` starts as connect's whole list: the pushes of the first answer update it, never cut it short.
  // The list being collected up to TWS's end marker (the first answer, a safety refresh).
  std::optional<std::vector<tws::PositionMessage>> collecting = std::vector<tws::PositionMessage>{};
  auto deadline = Clock::now() + reply_bound;
  auto next_refresh = Clock::now() + period;
  std::optional<std::string> published_account;
  std::set<std::int32_t> quoted_contracts;
  bool dirty = false;
  while (!shutdown->load()) {
    auto m = sub->next_for(std::min<std::chrono::milliseconds>(timings.poll_tick, std::chrono::milliseconds(250)));
    if (m) {
      if (const auto* p = std::get_if<tws::PositionMessage>(&*m)) {
        upsert(live, *p);
        if (collecting) upsert(*collecting, *p);
        broker->remember_contract(p->contract);
        dirty = true;
      } else if (std::holds_alternative<tws::PositionEnd>(*m) && collecting) {
        // The whole list: positions TWS no longer reports are gone.
        live = std::move(*collecting);
        collecting.reset();
        dirty = true;
        broker->set_status_note(positions_note, std::nullopt);
      }
    } else if (sub->ended()) {
      break;
    }
    const auto now = Clock::now();
    if (collecting && now >= deadline) {
      // No whole list in time: the last one stays, and the page says so.
      collecting.reset();
      diag_line("ibkr", "failed to fetch positions: no answer from TWS/Gateway within " +
                            std::to_string(reply_bound.count() / 1000) + " s");
      broker->set_status_note(positions_note, positions_not_refreshed_text);
      // The next refresh waits its whole period from here, so pushes keep showing in between.
      next_refresh = std::max(next_refresh, now + period);
    }
    if (!collecting && (now >= next_refresh || broker->take_positions_refresh())) {
      next_refresh = now + period;
      auto client = broker->client_handle();
      if (!client) break;
      if ((*client)->request_positions()) {
        collecting = std::vector<tws::PositionMessage>{};
        deadline = now + reply_bound;
      }
    }
    const std::string account = broker->current_account();
    if (account != published_account) dirty = true;
    // Every push goes out as it comes, a refresh in progress or not; the refresh's whole list at its end.
    if (!dirty) continue;
    dirty = false;
    published_account = account;
    if (!sender.send(update::Positions{account, positions_for(live, account)})) break;
    // The options and futures held stream their own quotes (by conId), whatever the page subscribes.
    std::set<std::int32_t> contracts;
    for (const auto& p : live) {
      if (p.account == account && p.position != 0.0 && !p.contract.sec_type.empty() && p.contract.sec_type != "STK") {
        contracts.insert(p.contract.con_id);
      }
    }
    if (contracts != quoted_contracts) {
      quoted_contracts = std::move(contracts);
      broker->hold_position_quotes(live, account);
    }
  }
  diag_line("ibkr", "position polling thread exited");
}

}  // namespace

IbkrStreams::IbkrStreams(std::unique_ptr<tws::Subscription> order_updates, std::unique_ptr<tws::Subscription> pnl,
                         std::shared_ptr<IbkrBroker> broker, StreamTimings timings,
                         std::vector<tws::PositionMessage> positions)
    : order_updates_(std::move(order_updates)),
      pnl_(std::move(pnl)),
      broker_(std::move(broker)),
      timings_(timings),
      positions_(std::move(positions)) {}

StreamHandle IbkrStreams::start() {
  auto [sender, receiver] = make_channel<BrokerUpdate>();
  broker_->set_update_sender(sender);
  // Notices of TWS's links that came before the streams (during the connect-time fetches) show from the start;
  // later ones reach the order stream.
  if (auto client = broker_->client_handle()) {
    const auto link = (*client)->connection().link_state();
    client->reset();
    if (link.lost) broker_->set_status_note(connectivity_note, link_lost_text);
    if (link.server_link_broken) broker_->set_status_note(server_link_note, server_link_broken_text);
  }
  std::thread poller([broker = broker_, orders = std::move(order_updates_), pnl = std::move(pnl_),
                      sender = std::move(sender), timings = timings_, positions = std::move(positions_)]() mutable {
    std::thread(order_stream_thread, broker, std::move(orders), sender, timings).detach();
    std::thread(pnl_thread, broker, std::move(pnl), sender, timings).detach();
    position_thread(std::move(broker), std::move(sender), timings, std::move(positions));
  });
  return StreamHandle{std::move(receiver), std::move(poller)};
}

}  // namespace ostrevan::ibkr
