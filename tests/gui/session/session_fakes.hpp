#pragma once
// Test doubles for the session controller and the trading commands: a scripted Broker that records its calls,
// a stream whose sending end the test keeps, and an event sink that records what the page would receive.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "broker/broker.hpp"
#include "broker/outbound_pacer.hpp"
#include "commands/command_types.hpp"
#include "util/channel.hpp"

namespace ostrevan::test {

// A ticket's position effect as its text, for tables of the orders a test expects.
inline std::optional<std::string> effect_of(const OrderTicket& order) {
  if (!order.position_effect) return std::nullopt;
  return std::string(to_text(*order.position_effect));
}

class FakeBroker final : public Broker {
 public:
  // Scripted answers; a test changes them before the call.
  BrokerResult<std::string> place_result = std::string("Order placed");
  BrokerResult<std::string> cancel_result = std::string("Order cancelled");
  BrokerResult<std::string> close_result = std::string("Position closed");
  // Answers for one order chain (cancels) or one symbol (placements), before the general ones above.
  std::map<std::string, BrokerResult<std::string>> cancel_results, place_results;
  BrokerResult<std::vector<SymbolMatch>> search_result = std::vector<SymbolMatch>{};
  BrokerResult<Instrument> info_result = BrokerError::http("404 Not Found");
  BrokerResult<void> switch_result = {};
  BrokerResult<void> subscribe_result = {};
  BrokerResult<std::vector<Position>> positions_result = std::vector<Position>{};
  BrokerResult<std::vector<Order>> orders_result = std::vector<Order>{};
  BrokerResult<void> history_result = {};
  // Thrown inside place_order, to make the worker end abnormally.
  bool throw_in_place = false;
  // The answer of fetches_positions_and_orders.
  bool fetches = true;
  // The answer of broker_name.
  std::string name = "dxtrade";
  // Run inside switch_account and get_positions before they answer (outside the lock): a test holds the call
  // there to act meanwhile.
  std::function<void()> during_switch;
  std::function<void()> during_positions;
  // When set, an order waits its turn here first, as a paced connector's does; one refused on its way out
  // is not recorded in `placed`.
  std::shared_ptr<OutboundPacer> pacer;

  BrokerResult<std::string> place_order(const OrderTicket& order) override {
    if (pacer) {
      if (auto refused = pacer->wait_turn(OutboundLane::trading, QueuedOrder{{}, order})) {
        return BrokerError::outbound(*refused);
      }
    }
    std::lock_guard lock(mutex);
    if (throw_in_place) throw std::runtime_error("boom");
    placed.push_back(order);
    if (const auto it = place_results.find(order.symbol); it != place_results.end()) return it->second;
    return place_result;
  }
  BrokerResult<std::string> cancel_order(const std::string& account_id, const std::string& chain) override {
    std::lock_guard lock(mutex);
    cancels.emplace_back(account_id, chain);
    if (const auto it = cancel_results.find(chain); it != cancel_results.end()) return it->second;
    return cancel_result;
  }
  BrokerResult<std::string> close_position(const std::string& code, const std::string& symbol) override {
    std::lock_guard lock(mutex);
    closes.emplace_back(code, symbol);
    return close_result;
  }
  BrokerResult<std::vector<SymbolMatch>> search_symbols(const std::string& text) override {
    std::lock_guard lock(mutex);
    searches.push_back(text);
    return search_result;
  }
  BrokerResult<Instrument> get_instrument_info(const std::string& symbol) override {
    std::lock_guard lock(mutex);
    infos.push_back(symbol);
    return info_result;
  }
  BrokerResult<void> switch_account(const std::string& account_id) override {
    if (during_switch) during_switch();
    std::lock_guard lock(mutex);
    switches.push_back(account_id);
    return switch_result;
  }
  BrokerResult<void> subscribe_quotes(const std::vector<std::string>& symbols) override {
    std::lock_guard lock(mutex);
    subscriptions.push_back(symbols);
    return subscribe_result;
  }
  BrokerResult<std::vector<Position>> get_positions() override {
    if (during_positions) during_positions();
    std::lock_guard lock(mutex);
    ++position_fetches;
    return positions_result;
  }
  BrokerResult<std::vector<Order>> get_orders() override {
    std::lock_guard lock(mutex);
    ++order_fetches;
    return orders_result;
  }
  bool fetches_positions_and_orders() const override { return fetches; }
  std::string broker_name() const override { return name; }
  BrokerResult<void> request_order_history(std::int64_t from_ms, std::int64_t to_ms) override {
    std::lock_guard lock(mutex);
    history_requests.emplace_back(from_ms, to_ms);
    return history_result;
  }
  void disconnect() noexcept override {
    std::lock_guard lock(mutex);
    ++disconnects;
  }

  std::mutex mutex;
  std::vector<OrderTicket> placed;
  std::vector<std::pair<std::string, std::string>> cancels, closes;
  std::vector<std::string> searches, infos, switches;
  std::vector<std::vector<std::string>> subscriptions;
  std::vector<std::pair<std::int64_t, std::int64_t>> history_requests;
  int disconnects = 0;
  int position_fetches = 0, order_fetches = 0;
};

// A stream whose sending end stays with the test: dropping `sender` closes it.
class FakeStream final : public StreamStarter {
 public:
  explicit FakeStream(Receiver<BrokerUpdate> receiver) : receiver_(std::move(receiver)) {}
  StreamHandle start() override { return StreamHandle{std::move(receiver_), std::thread{}}; }

 private:
  Receiver<BrokerUpdate> receiver_;
};

// One connection handed out by the fake connector.
struct FakeConnection {
  std::shared_ptr<FakeBroker> broker = std::make_shared<FakeBroker>();
  Sender<BrokerUpdate> stream;
  AppState initial;
  std::shared_ptr<OutboundPacer> outbound;  // a paced connection's queue
};

// Records events; waits (bounded) for them.
class RecordingSink final : public EventSink {
 public:
  struct Event {
    std::string name;
    std::string payload;            // JSON text, for "connection-status"
    std::optional<AppState> state;  // for "state-update"
  };

  void emit(std::string_view event, std::string payload_json) override {
    push({std::string(event), std::move(payload_json), std::nullopt});
  }
  void emit_state_update(AppState snapshot) override {
    {
      std::lock_guard lock(mutex_);
      mirror_ = snapshot;
    }
    if (before_state_update) before_state_update(snapshot);
    push({"state-update", {}, std::move(snapshot)});
  }
  // Records the whole state the page puts together from the change.
  void emit_state_change(StateChange change) override {
    AppState now;
    {
      std::lock_guard lock(mutex_);
      apply_change(mirror_, std::move(change));
      now = mirror_;
    }
    if (before_state_update) before_state_update(now);
    push({"state-update", {}, std::move(now)});
  }

  // Runs on the emitting thread before a snapshot is recorded; set while no snapshot is being sent.
  std::function<void(const AppState&)> before_state_update;

  std::vector<Event> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::size_t count(std::string_view name) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n;
  }
  // Waits until at least `n` events named `name` were recorded; false after the time-out (generous: the
  // events come from other threads, which a loaded machine may run seconds late).
  bool wait_for(std::string_view name, std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      std::size_t k = 0;
      for (const auto& e : events_) k += e.name == name;
      return k >= n;
    });
  }
  std::optional<AppState> last_state() const {
    std::lock_guard lock(mutex_);
    for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
      if (it->state) return it->state;
    }
    return std::nullopt;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  void push(Event e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  AppState mirror_;
};

// Small record builders.
inline Account account(std::string id, std::optional<bool> paper) {
  Account a;
  a.id = std::move(id);
  a.paperMoney = paper;
  return a;
}

inline Position position(std::optional<std::string> symbol, std::optional<double> quantity,
                         std::optional<std::string> code = std::nullopt) {
  Position p;
  p.symbol = std::move(symbol);
  p.quantity = quantity;
  if (code) p.positionKey = PositionKey{std::nullopt, std::move(code)};
  return p;
}

inline Instrument instrument(std::optional<std::string> symbol, std::optional<std::string> id = std::nullopt) {
  Instrument i;
  i.symbol = std::move(symbol);
  i.id = std::move(id);
  return i;
}

inline Order order(std::string id, std::string account_id) {
  Order o;
  o.orderId = std::move(id);
  o.account = std::move(account_id);
  o.orderChainId = o.orderId;
  return o;
}

// A state with account `current` (paper) current and listed.
inline AppState state_with_account(const std::string& current) {
  AppState s;
  s.current_account = account(current, true);
  s.accounts = {account(current, true)};
  s.connected = true;
  s.status = "Connected";
  return s;
}

}  // namespace ostrevan::test
