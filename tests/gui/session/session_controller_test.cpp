// The session controller against a scripted connector: connect, disconnect, refresh, account switch, the
// state pump and the two guards against an earlier connection writing into a later one.

#include <gtest/gtest.h>

#include <map>

#include <sqlite3.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <unistd.h>

#include "session/shell_state.hpp"
#include "commands/outbound_queue.hpp"
#include "gui/session/session_fakes.hpp"
#include "journal/order_journal.hpp"
#include "runtime/runtime.hpp"
#include "session/session_controller.hpp"
#include "state/app_state.hpp"
#include "support/environment.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::FakeBroker;
using test::FakeConnection;
using test::RecordingSink;

// Debug lines on for the whole program, before anything asks.
const bool debug_on = (ostrevan::test::set_env("OSTREVAN_DEBUG", "1"), true);

Config settings(bool allow_live = false) {
  Config c;
  c.broker.base_url = "http://127.0.0.1:1";
  c.account.allow_live = allow_live;
  return c;
}

// The pump and the blocking pool are threads of their own: on a loaded machine they may run seconds late, so
// the bound is generous (a passing check returns at once).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// A waiting order as the page lists it: priced ones are LIMIT orders.
QueuedOrder queued(std::string id, std::string symbol, OrderSide side, double quantity, std::optional<double> price) {
  OrderTicket order;
  order.symbol = std::move(symbol);
  order.side = side;
  order.type = price ? OrderType::limit : OrderType::market;
  order.quantity = quantity;
  order.price = price;
  return QueuedOrder{std::move(id), std::move(order)};
}

update::PriceUpdate price(std::string symbol, double bid) {
  PriceQuote q;
  q.symbol = std::move(symbol);
  q.bid = bid;
  return {q};
}

class SessionControllerTest : public ::testing::Test {
 protected:
  explicit SessionControllerTest(std::optional<Config> config = settings()) : shell(std::move(config)) {
    auto [sender, receiver] = make_channel<JournalMessage>();
    journal_sender = std::move(sender);
    journal_queue = std::move(receiver);
  }

  ~SessionControllerTest() override {
    // Pumps hold the controller: close every stream and let them end before the fixture goes.
    controller.disconnect();
    {
      std::lock_guard lock(mutex);
      for (auto& c : prepared) c.stream = Sender<BrokerUpdate>{};
    }
    EXPECT_TRUE(eventually([&] { return controller.running_pumps() == 0; }));
  }

  // The next connect hands out this connection.
  FakeConnection& prepare(AppState initial = test::state_with_account("A")) {
    std::lock_guard lock(mutex);
    auto& c = prepared.emplace_back();
    c.initial = std::move(initial);
    return c;
  }

  SessionOptions options() {
    SessionOptions o;
    o.connect_fn = [this](const Config&) -> BrokerResult<BrokerConnection> {
      ++connect_calls;
      if (connect_throws) throw std::runtime_error("connector crashed");
      if (connect_error) return *connect_error;
      std::lock_guard lock(mutex);
      FakeConnection& c = prepared.at(handed_out++);
      auto [sender, receiver] = make_channel<BrokerUpdate>();
      c.stream = std::move(sender);
      return BrokerConnection{c.initial, c.broker, std::make_unique<test::FakeStream>(std::move(receiver)), c.outbound};
    };
    o.locate_settings = [this]() -> ConfigResult<std::filesystem::path> {
      broker_reachable_at_locate = shell.broker.get() != nullptr;
      if (!settings_found) return ConfigError{"Cannot determine APPDATA directory"};
      if (real_journal_dir) {
        return ConfigResult<std::filesystem::path>(boost::system::in_place_value, *real_journal_dir / "config.toml");
      }
      return ConfigResult<std::filesystem::path>(boost::system::in_place_value, "/nonexistent/ostrevan/config.toml");
    };
    o.start_journal = [this](const std::filesystem::path& path) -> JournalResult<OrderJournal> {
      if (real_journal_dir) return start_order_journal(path);
      journal_paths.push_back(path);
      if (journal_fails) return JournalError{"Failed to spawn order-logger thread: no threads left"};
      return OrderJournal{OrderLogger(journal_sender), std::promise<void>().get_future().share()};
    };
    o.clock = [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1720967400000)); };
    return o;
  }

  // Every message queued for the journal so far.
  std::vector<JournalMessage> journal_messages() {
    std::vector<JournalMessage> out;
    while (auto m = journal_queue.try_recv()) out.push_back(std::move(*m));
    return out;
  }

  std::optional<AppState> state() { return shell.app_state.get(); }

  ShellState shell;
  Runtime runtime{2, 8};
  RecordingSink sink;
  std::mutex mutex;
  std::deque<FakeConnection> prepared;
  std::size_t handed_out = 0;
  std::atomic<int> connect_calls{0};
  std::optional<BrokerError> connect_error;
  bool connect_throws = false;
  bool settings_found = true;
  bool broker_reachable_at_locate = false;
  bool journal_fails = false;
  std::optional<std::filesystem::path> real_journal_dir;  // set: the real journal, in this folder
  std::vector<std::filesystem::path> journal_paths;
  Sender<JournalMessage> journal_sender;
  Receiver<JournalMessage> journal_queue;
  SessionController controller{shell, runtime, sink, options()};
};

class NoSettingsTest : public SessionControllerTest {
 protected:
  NoSettingsTest() : SessionControllerTest(std::nullopt) {}
};

TEST_F(NoSettingsTest, ConnectFailsAtOnceAndChangesNothing) {
  auto r = controller.connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "No config loaded. Press Escape to configure.");
  EXPECT_EQ(connect_calls, 0);
  EXPECT_FALSE(shell.connected.get());
  EXPECT_FALSE(state());
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(SessionControllerTest, ConnectStoresStateEmitsStartsJournalRefreshesAndPumps) {
  auto& c = prepare();
  c.broker->orders_result = std::vector<Order>{test::order("O1", "A")};
  ASSERT_TRUE(controller.connect());

  EXPECT_TRUE(shell.connected.get());
  EXPECT_EQ(shell.broker.get(), c.broker);
  const auto events = sink.events();
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].name, "connection-status");
  EXPECT_EQ(events[0].payload, R"({"connected":true,"account":"A","status":"Connected"})");
  EXPECT_EQ(events[1].name, "state-update");  // the initial state
  EXPECT_TRUE(events[1].state->orders.empty());
  EXPECT_EQ(events[2].name, "state-update");  // after the refresh
  ASSERT_EQ(events[2].state->orders.size(), 1u);

  EXPECT_EQ(journal_paths, std::vector<std::filesystem::path>{"/nonexistent/ostrevan/orders.db"});
  auto messages = journal_messages();
  ASSERT_EQ(messages.size(), 1u);
  const auto& logged = std::get<JournalLogOrders>(messages[0]);
  EXPECT_EQ(logged.account_id, "A");
  EXPECT_EQ(logged.orders.size(), 1u);

  // 2024-07-14T14:30:00Z: New York midnight was 04:00Z.
  ASSERT_EQ(c.broker->history_requests.size(), 1u);
  EXPECT_EQ(c.broker->history_requests[0], (std::pair<std::int64_t, std::int64_t>{1720929600000, 1720967400000}));
  EXPECT_EQ(controller.running_pumps(), 1u);
}

TEST_F(SessionControllerTest, APacedConnectionShowsItsQueueTakesOrdersBackAndFailsTheRestAtDisconnect) {
  // One request per hour: whatever comes after the first waits for as long as the test lasts.
  auto pacer = std::make_shared<OutboundPacer>(PaceRule{1, std::chrono::hours(1), 0});
  pacer->start();
  prepare().outbound = pacer;
  ASSERT_TRUE(controller.connect().has_value());
  ShellContext ctx{shell, sink, runtime, {}};
  auto cancel = [&](const std::string& id) { return cancel_queued_order_command(ctx, {{"id", id}}); };

  EXPECT_EQ(pacer->wait_turn(OutboundLane::trading), std::nullopt);
  auto limit = std::async(std::launch::async, [&] {
    return pacer->wait_turn(OutboundLane::trading, queued({}, "AAPL", OrderSide::buy, 100, 187.5));
  });
  ASSERT_TRUE(sink.wait_for("outbound-queue", 1));
  auto market = std::async(std::launch::async, [&] {
    return pacer->wait_turn(OutboundLane::trading, queued({}, "MSFT", OrderSide::sell, 5, std::nullopt));
  });
  ASSERT_TRUE(sink.wait_for("outbound-queue", 2));
  auto last_payload = [&] {
    std::string out;
    for (const auto& e : sink.events()) {
      if (e.name == "outbound-queue") out = e.payload;
    }
    return nlohmann::json::parse(out);
  };
  EXPECT_EQ(last_payload(), nlohmann::json::parse(R"({"queued": 2, "orders": [
      {"id": "q1", "symbol": "AAPL", "side": "BUY", "quantity": 100, "price": 187.5},
      {"id": "q2", "symbol": "MSFT", "side": "SELL", "quantity": 5, "price": null}]})"));

  const auto unknown = cancel("q7");
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text, "No queued order q7");
  const auto taken = cancel("q1");
  ASSERT_TRUE(taken.has_value()) << taken.error().text;
  EXPECT_EQ(taken->text, "null");
  ASSERT_EQ(limit.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(limit.get(), std::optional<std::string>(outbound_cancelled_text));
  ASSERT_TRUE(sink.wait_for("outbound-queue", 3));
  EXPECT_EQ(last_payload()["queued"], 1);

  controller.disconnect();
  ASSERT_EQ(market.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(market.get(), std::optional<std::string>(outbound_closed_text));
  ASSERT_TRUE(sink.wait_for("outbound-queue", 4));
  EXPECT_EQ(last_payload(), nlohmann::json::parse(R"({"queued": 0, "orders": []})"));
  EXPECT_EQ(cancel("q2").error().text, "No queued order q2");
}

TEST_F(SessionControllerTest, FailedConnectLeavesEverythingAsBefore) {
  auto& first = prepare();
  ASSERT_TRUE(controller.connect());
  first.stream.send(price("AAPL", 1.5));
  ASSERT_TRUE(sink.wait_for("state-update", 3));
  controller.disconnect();
  const auto before = state();
  sink.clear();

  struct Case {
    const char* name;
    std::optional<BrokerError> error;
    bool throws;
    std::string text;
  };
  const Case cases[] = {
      {"connector error", BrokerError::login("bad password"), false, "Connection failed: login failed: bad password"},
      {"live-account guard", BrokerError::live_account_guard("L1", false), false,
       "Connection failed: live account guard: account L1 is not a paper account (paperMoney=Some(false)). Set "
       "allow_live = true to trade on live accounts."},
      {"worker ended abnormally", std::nullopt, true, "Task join error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    connect_error = c.error;
    connect_throws = c.throws;
    auto r = controller.connect();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with(c.text)) << r.error().text;
    EXPECT_FALSE(shell.connected.get());
    EXPECT_EQ(shell.broker.get(), nullptr);
    ASSERT_TRUE(state());
    EXPECT_EQ(state()->prices.at("AAPL").bid, 1.5);
    EXPECT_EQ(state()->current_account, before->current_account);
    EXPECT_TRUE(sink.events().empty());
  }
}

TEST_F(SessionControllerTest, SecondConnectWhileConnectedIsRefusedAndTheFirstStaysUp) {
  auto& first = prepare();
  prepare(test::state_with_account("B"));
  ASSERT_TRUE(controller.connect());
  const auto events_before = sink.events().size();

  auto r = controller.connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, already_connected_text);
  EXPECT_EQ(connect_calls, 1);
  EXPECT_EQ(sink.events().size(), events_before);
  EXPECT_EQ(shell.broker.get(), first.broker);
  EXPECT_EQ(first.broker->disconnects, 0);

  first.stream.send(price("AAPL", 2.0));
  ASSERT_TRUE(eventually([&] { return state()->prices.contains("AAPL"); }));
  EXPECT_EQ(*current_account_id(*state()), "A");
}

TEST_F(SessionControllerTest, PumpEmitsOneSnapshotPerAppliedUpdateOnly) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  ASSERT_TRUE(sink.wait_for("state-update", 2));
  journal_messages();
  const auto base = sink.count("state-update");

  c.stream.send(update::Heartbeat{});
  c.stream.send(update::ShortLocateDestinations{{"X"}});
  c.stream.send(update::Orders{"B", {test::order("OB", "B")}});
  c.stream.send(price("AAPL", 1.0));
  c.stream.send(price("AAPL", 1.1));
  ASSERT_TRUE(sink.wait_for("state-update", base + 2));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(sink.count("state-update"), base + 2);  // the two prices, nothing for the rest

  EXPECT_TRUE(state()->orders.empty());  // another account's orders are not applied...
  auto messages = journal_messages();    // ...but they are journaled, with their own account
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<JournalLogOrders>(messages[0]).account_id, "B");
  EXPECT_EQ(sink.last_state()->prices.at("AAPL").bid, 1.1);
  // Every snapshot is whole: the account is still there next to the price.
  EXPECT_EQ(sink.last_state()->current_account->id, "A");
}

// What get_state gives a page that loads late (or reloads, or opens a second tab) holds the same orders as
// the history a page that saw every snapshot merged from them, although each update listed one order only;
// a reconnection adds to it.
TEST_F(SessionControllerTest, ALatePageGetsTheSessionsOrdersWhole) {
  auto one = [](const char* id, const char* status) {
    Order o = test::order(id, "A");
    o.status = status;
    return o;
  };
  AppState initial = test::state_with_account("A");
  initial.orders = {one("o1", "WORKING")};
  auto& c = prepare(initial);
  ASSERT_TRUE(controller.connect());
  c.stream.send(update::Orders{"A", {one("o2", "WORKING")}});
  c.stream.send(update::Orders{"A", {one("o1", "FILLED")}});
  c.stream.send(update::Orders{"A", {one("o2", "CANCELLED")}});
  ASSERT_TRUE(eventually([&] { return state()->session_orders.size() == 2 && state()->orders[0].orderId == "o2"; }));
  ASSERT_TRUE(eventually([&] {
    return sink.last_state() && sink.last_state()->orders.size() == 1 &&
           sink.last_state()->orders[0].status == "CANCELLED";
  }));

  // The page's own rule over every snapshot it was sent: by chain id, in the order first seen, as last seen.
  std::vector<std::string> seen;
  std::map<std::string, std::string> status;
  for (const auto& e : sink.events()) {
    if (!e.state) continue;
    for (const auto& o : e.state->orders) {
      if (!status.contains(*o.orderChainId)) seen.push_back(*o.orderChainId);
      status[*o.orderChainId] = *o.status;
    }
  }
  auto listed = [](const std::vector<Order>& orders) {
    std::string out;
    for (const auto& o : orders) out += *o.orderChainId + ":" + *o.status + " ";
    return out;
  };
  std::string from_start;
  for (const auto& id : seen) from_start += id + ":" + status[id] + " ";
  EXPECT_EQ(from_start, "o1:FILLED o2:CANCELLED ");
  EXPECT_EQ(listed(state()->session_orders), from_start) << "what get_state sends";
  EXPECT_EQ(listed(sink.last_state()->session_orders), from_start) << "what every page's state carries";

  controller.disconnect();
  AppState again = test::state_with_account("A");
  again.orders = {one("o3", "WORKING")};
  prepare(again);
  ASSERT_TRUE(controller.connect());
  EXPECT_EQ(listed(state()->session_orders), "o1:FILLED o2:CANCELLED o3:WORKING ");
}

TEST_F(SessionControllerTest, OldPumpNeverTouchesTheStateOfAQuickReconnect) {
  auto& first = prepare();
  auto& second = prepare(test::state_with_account("B"));
  ASSERT_TRUE(controller.connect());
  controller.disconnect();
  // Within the old pump's 5-second wait: the shared stop flag is already cleared again.
  ASSERT_TRUE(controller.connect());
  EXPECT_FALSE(shell.pump_stop.get());

  first.stream.send(price("OLD", 1.0));
  second.stream.send(price("NEW", 2.0));
  ASSERT_TRUE(eventually([&] { return state()->prices.contains("NEW"); }));
  ASSERT_TRUE(eventually([&] { return controller.running_pumps() == 1; }));
  EXPECT_FALSE(state()->prices.contains("OLD"));
  for (const auto& e : sink.events()) {
    if (e.state) {
      EXPECT_FALSE(e.state->prices.contains("OLD"));
    }
  }
  EXPECT_FALSE(first.stream.send(price("OLD", 3.0)));  // the old pump released its end
  EXPECT_EQ(*current_account_id(*state()), "B");
}

TEST_F(SessionControllerTest, StreamEndingByItselfEndsTheConnectionAndTellsThePage) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  journal_messages();
  c.stream = Sender<BrokerUpdate>{};  // the connector's reader thread ended

  ASSERT_TRUE(eventually([&] { return !shell.connected.get(); }));
  ASSERT_TRUE(sink.wait_for("connection-status", 2));
  EXPECT_EQ(sink.events().back().payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_EQ(shell.broker.get(), nullptr);
  EXPECT_TRUE(eventually([&] { return c.broker->disconnects == 1; }));
  auto messages = journal_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<JournalShutdown>(messages[0]));
  EXPECT_TRUE(state());  // the last state stays readable
  // The pump emits the status before it returns, so its count drops a moment later.
  EXPECT_TRUE(eventually([&] { return controller.running_pumps() == 0; }));

  // And a new connect is allowed again.
  prepare(test::state_with_account("B"));
  EXPECT_TRUE(controller.connect());
}

TEST_F(SessionControllerTest, ASnapshotTakenBeforeARefreshIsNeverSentAfterIt) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  journal_messages();
  sink.clear();

  // The pump's snapshot of a price update is held on its way to the page...
  std::promise<void> pump_sending;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> held{false};
  sink.before_state_update = [&](const AppState& s) {
    if (s.prices.contains("HOLD") && !held.exchange(true)) {
      pump_sending.set_value();
      released.wait();
    }
  };
  c.stream.send(price("HOLD", 1.0));
  const bool pump_held = pump_sending.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  ASSERT_TRUE(pump_held);

  // ...while a refresh brings a position. Its snapshot is the newer one and must be the page's last.
  c.broker->positions_result = std::vector<Position>{test::position("AAPL", 10)};
  std::thread refresher([&] { controller.refresh_state(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a refresh that would not wait
  release.set_value();
  refresher.join();
  ASSERT_TRUE(sink.wait_for("state-update", 2));  // the held one and the refresh's
  const auto last = sink.last_state();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->positions.size(), 1u);
  EXPECT_TRUE(last->prices.contains("HOLD"));
  sink.before_state_update = nullptr;
}

TEST_F(SessionControllerTest, DisconnectReleasesEverythingButTheState) {
  controller.disconnect();  // without a connection
  ASSERT_EQ(sink.events().size(), 1u);
  EXPECT_EQ(sink.events()[0].payload, R"({"connected":false,"account":null,"status":"Disconnected"})");

  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  journal_messages();
  controller.disconnect();
  EXPECT_FALSE(shell.connected.get());
  EXPECT_TRUE(shell.pump_stop.get());
  EXPECT_EQ(shell.broker.get(), nullptr);
  EXPECT_EQ(shell.journal.get(), nullptr);
  EXPECT_EQ(c.broker->disconnects, 1);
  auto messages = journal_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<JournalShutdown>(messages[0]));
  ASSERT_TRUE(state());
  EXPECT_EQ(*current_account_id(*state()), "A");
  // The stopped pump ends at its next wake-up or, as here, with the next update.
  c.stream.send(price("LATE", 1.0));
  EXPECT_TRUE(eventually([&] { return controller.running_pumps() == 0; }));
  EXPECT_FALSE(state()->prices.contains("LATE"));
}

TEST_F(SessionControllerTest, JournalFailuresEndConnectButKeepTheConnection) {
  struct Case {
    bool settings_found, journal_fails;
    std::string text;
  };
  const Case cases[] = {
      {false, false, "Failed to determine DB path: config error: Cannot determine APPDATA directory"},
      {true, true, "Failed to start order logger: Failed to spawn order-logger thread: no threads left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    settings_found = c.settings_found;
    journal_fails = c.journal_fails;
    auto& conn = prepare();
    auto r = controller.connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, c.text);
    EXPECT_TRUE(shell.connected.get());
    EXPECT_EQ(shell.broker.get(), conn.broker);
    EXPECT_EQ(shell.journal.get(), nullptr);
    EXPECT_TRUE(conn.broker->history_requests.empty());  // no refresh
    EXPECT_EQ(controller.running_pumps(), 0u);
    controller.disconnect();
  }
}

TEST_F(SessionControllerTest, RefreshAppliesPositionsThenJournalsAndAppliesOrders) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  journal_messages();
  sink.clear();

  c.broker->positions_result = std::vector<Position>{test::position("AAPL", 10)};
  c.broker->orders_result = std::vector<Order>{test::order("O1", "A"), test::order("O2", "A")};
  controller.refresh_state();
  ASSERT_EQ(sink.count("state-update"), 1u);
  EXPECT_EQ(sink.last_state()->positions.size(), 1u);
  EXPECT_EQ(sink.last_state()->orders.size(), 2u);
  auto messages = journal_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<JournalLogOrders>(messages[0]).orders.size(), 2u);

  // Failed fetches keep what the state has, are logged, and the snapshot is still sent.
  c.broker->positions_result = BrokerError::http("502 Bad Gateway");
  c.broker->orders_result = BrokerError::http("503 Service Unavailable");
  c.broker->history_result = BrokerError::websocket("closed");
  testing::internal::CaptureStderr();
  controller.refresh_state();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[refresh] get_positions failed: HTTP error: 502 Bad Gateway\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[refresh] get_orders failed: HTTP error: 503 Service Unavailable\n"), std::string::npos);
  EXPECT_NE(err.find("[refresh] request_order_history failed: WebSocket error: closed\n"), std::string::npos);
  EXPECT_EQ(sink.count("state-update"), 2u);
  EXPECT_EQ(sink.last_state()->orders.size(), 2u);
  EXPECT_TRUE(journal_messages().empty());

  // Without a connection nothing is fetched or sent.
  controller.disconnect();
  sink.clear();
  controller.refresh_state();
  EXPECT_TRUE(sink.events().empty());
}

// A connector that learns positions and orders only from its stream (DXtrade) has nothing to fetch: the
// lists the stream delivered stay, at connect and on every refresh, and only the history is requested.
TEST_F(SessionControllerTest, RefreshKeepsTheStreamListsOfABrokerThatFetchesNone) {
  AppState initial = test::state_with_account("A");
  initial.positions = {test::position("AAPL", 100)};
  initial.orders = {test::order("O1", "A")};
  auto& c = prepare(initial);
  c.broker->fetches = false;
  ASSERT_TRUE(controller.connect());
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round == 1 ? "connect" : "refresh");
    if (round == 2) controller.refresh_state();
    ASSERT_EQ(state()->positions.size(), 1u);
    EXPECT_EQ(state()->orders.size(), 1u);
    EXPECT_EQ(sink.last_state()->positions.size(), 1u);
    std::lock_guard lock(c.broker->mutex);
    EXPECT_EQ(c.broker->position_fetches + c.broker->order_fetches, 0);
    EXPECT_EQ(c.broker->history_requests.size(), static_cast<std::size_t>(round));
  }
  for (const auto& m : journal_messages()) EXPECT_FALSE(std::holds_alternative<JournalLogOrders>(m));
}

// The stream may report the switch later than the refresh runs: what the refresh fetched belongs to the
// account the broker switched to.
TEST_F(SessionControllerTest, RefreshAfterASwitchTagsTheListsWithTheNewAccount) {
  AppState initial = test::state_with_account("A");
  initial.accounts.push_back(test::account("B", true));
  auto& c = prepare(initial);
  ASSERT_TRUE(controller.connect());
  journal_messages();
  c.broker->orders_result = std::vector<Order>{test::order("O9", "B")};
  ASSERT_TRUE(controller.switch_account("B"));
  const auto messages = journal_messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(std::get<JournalLogOrders>(messages[0]).account_id, "B");
  EXPECT_EQ(*current_account_id(*state()), "A") << "the current account is still the stream's to change";
}

// The trader disconnects while the broker call runs: the page was told "Disconnected" and must not see the
// connection as up again, nor a redrawn state, nor a pump of the ended stream.
TEST_F(SessionControllerTest, NothingOfAConnectionReachesThePageAfterItsDisconnect) {
  struct Case {
    const char* name;
    bool during_switch;  // else: during the first refresh of connect
  } cases[] = {
      // First: no pump of an earlier connection may still be winding down when the count is read.
      {"first refresh finished after it", false},
      {"switch answered after the disconnect", true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    AppState initial = test::state_with_account("A");
    initial.accounts.push_back(test::account("B", true));
    auto& c = prepare(initial);
    std::atomic<bool> armed{!k.during_switch};
    auto disconnect_now = [&] {
      if (armed.exchange(false)) controller.disconnect();
    };
    c.broker->during_positions = disconnect_now;
    c.broker->during_switch = disconnect_now;
    ASSERT_TRUE(controller.connect());
    if (k.during_switch) {
      sink.clear();
      armed = true;
      auto r = controller.switch_account("B");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "Not connected");
    } else {
      EXPECT_EQ(controller.running_pumps(), 0u) << "no pump for a connection that is over";
    }
    const auto events = sink.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().payload, R"({"connected":false,"account":null,"status":"Disconnected"})")
        << "the last word the page heard: " << events.back().name;
    c.broker->during_positions = nullptr;
    c.broker->during_switch = nullptr;
    controller.disconnect();
    sink.clear();
  }
}

// At the window's close the shell sends the journal its shutdown and waits for it: every row it was given
// is on disk when the wait returns, a large batch included.
TEST_F(SessionControllerTest, FinishingTheJournalCommitsEveryQueuedRow) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrevan-finish-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  real_journal_dir = dir;
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  constexpr int rows = 20000;
  std::vector<Order> orders;
  for (int i = 0; i < rows; ++i) {
    Order o = test::order("R" + std::to_string(i), "A");
    o.version = 1;
    orders.push_back(std::move(o));
  }
  const auto before = sink.count("state-update");
  c.stream.send(update::Orders{"A", std::move(orders)});
  ASSERT_TRUE(sink.wait_for("state-update", before + 1));  // the pump has handed them to the journal
  ASSERT_TRUE(controller.finish_journal(std::chrono::seconds(60)));

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((dir / "orders.db").string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* count = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM orders", -1, &count, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(count), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(count, 0), rows);
  sqlite3_finalize(count);
  sqlite3_close(db);
  std::filesystem::remove_all(dir);
}

// The pump hands the daily loss lockout every metrics update: the day's loss starts it, the page hears of it
// and the file beside the journal keeps it; a later connection reads that file before the first order.
TEST_F(SessionControllerTest, MetricsOnTheStreamStartTheLossLockout) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrevan-lockout-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  real_journal_dir = dir;
  Config config = settings();
  config.safety.daily_loss_limit = 500;
  shell.config.set(config);
  const auto last_lockout = [this] {
    nlohmann::json last;
    for (const auto& e : sink.events()) {
      if (e.name == "loss-lockout") last = nlohmann::json::parse(e.payload);
    }
    return last;
  };

  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  ASSERT_TRUE(sink.wait_for("loss-lockout", 1));
  EXPECT_EQ(last_lockout(), (nlohmann::json{{"locked", false}, {"text", ""}}));
  // The open P&L runs since entry: the day's part is its change since the day's first figures, so a held
  // position's older loss of 400 never counts.
  AccountMetrics metrics;
  metrics.dayClosedPl = 0;
  metrics.openPl = -400;
  c.stream.send(update::AccountMetrics{"A", metrics});
  metrics.dayClosedPl = -450;
  metrics.openPl = -500;
  c.stream.send(update::AccountMetrics{"A", metrics});
  ASSERT_TRUE(sink.wait_for("loss-lockout", 2));
  EXPECT_EQ(last_lockout(), (nlohmann::json{{"locked", true},
                                            {"text",
                                             "Daily loss limit reached: new opening orders are refused until the next "
                                             "trading day (A: P&L -550.00, limit 500.00)"}}));
  EXPECT_TRUE(std::filesystem::exists(dir / "loss_lockout.json"));
  controller.disconnect();
  // The journal's thread still has the folder open until it has finished.
  EXPECT_TRUE(controller.finish_journal(30s));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

TEST_F(SessionControllerTest, ConnectReadsTheLockoutKeptBesideTheJournal) {
  const auto dir = std::filesystem::temp_directory_path() / ("ostrevan-kept-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  real_journal_dir = dir;
  const std::string today = new_york_trading_day(std::chrono::system_clock::now());
  std::ofstream(dir / "loss_lockout.json")
      << R"({"lockouts":[{"account":"A","tradingDay":")" << today << R"(","pnl":-900,"limit":800}]})";

  prepare();  // the gate is off in these settings: a lockout in force holds all the same
  ASSERT_TRUE(controller.connect());
  ASSERT_TRUE(sink.wait_for("loss-lockout", 1));
  EXPECT_TRUE(shell.loss_lockout.reported()->locked);
  EXPECT_EQ(shell.loss_lockout.reported()->text,
            "Daily loss limit reached: new opening orders are refused until the next trading day (A: P&L "
            "-900.00, limit 800.00)");
  EXPECT_FALSE(broker_reachable_at_locate) << "the file is read before any caller can reach the broker";
  // Read before the page was offered the connection: the lockout is the first thing it hears.
  const auto events = sink.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.front().name, "loss-lockout");
  controller.disconnect();
  EXPECT_TRUE(controller.finish_journal(30s));
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

// Orders updates still queued on the stream when the session ends (the pump was busy with an earlier update)
// reach the journal before its shutdown, whether a disconnect or the program's end stops the pump.
TEST_F(SessionControllerTest, OrdersQueuedAtTheEndAreJournaledBeforeTheShutdown) {
  for (const bool by_disconnect : {true, false}) {
    SCOPED_TRACE(by_disconnect ? "disconnect" : "program end");
    auto& c = prepare();
    ASSERT_TRUE(controller.connect());
    journal_messages();

    // The pump is held showing a price while two orders updates queue up behind it.
    std::promise<void> pump_held;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> held{false};
    sink.before_state_update = [&](const AppState& s) {
      if (s.prices.contains("BUSY") && !held.exchange(true)) {
        pump_held.set_value();
        released.wait();
      }
    };
    c.stream.send(price("BUSY", 1.0));
    ASSERT_EQ(pump_held.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    c.stream.send(update::Orders{"A", {test::order("LAST-1", "A")}});
    c.stream.send(update::Orders{"A", {test::order("LAST-2", "A")}});

    std::thread ending([&] {
      if (by_disconnect) {
        controller.disconnect();
      } else {
        EXPECT_TRUE(controller.finish_journal(std::chrono::seconds(30)));
      }
    });
    ASSERT_TRUE(eventually([&] { return shell.pump_stop.get(); }));
    release.set_value();
    ending.join();
    sink.before_state_update = nullptr;

    auto messages = journal_messages();
    ASSERT_EQ(messages.size(), 3u);
    ASSERT_TRUE(std::holds_alternative<JournalLogOrders>(messages[0]));
    EXPECT_EQ(std::get<JournalLogOrders>(messages[0]).orders.at(0).orderId, "LAST-1");
    ASSERT_TRUE(std::holds_alternative<JournalLogOrders>(messages[1]));
    EXPECT_EQ(std::get<JournalLogOrders>(messages[1]).orders.at(0).orderId, "LAST-2");
    EXPECT_TRUE(std::holds_alternative<JournalShutdown>(messages[2]));
    EXPECT_TRUE(eventually([&] { return controller.running_pumps() == 0; }));
    controller.disconnect();
    journal_messages();
  }
}

TEST_F(SessionControllerTest, PumpDebugLines) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  ASSERT_TRUE(sink.wait_for("state-update", 2));
  const auto base = sink.count("state-update");
  testing::internal::CaptureStderr();
  c.stream.send(update::Heartbeat{});
  c.stream.send(price("AAPL", 1.5));
  ASSERT_TRUE(sink.wait_for("state-update", base + 1));
  std::this_thread::sleep_for(20ms);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[gui-ws] event=Heartbeat applied=false account_before=Some(\"A\") account_after=Some(\"A\")\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[gui-ws] emitting state-update: account=Some(\"A\") metrics=false positions=0 orders=0\n"),
            std::string::npos)
      << err;
}

class SwitchAccountTest : public SessionControllerTest {};

TEST_F(SwitchAccountTest, LiveGuardThenConnectionThenBroker) {
  struct Case {
    const char* name;
    bool allow_live;
    bool connected;
    std::string target;
    std::optional<BrokerError> broker_error;
    std::optional<std::string> error;  // nothing: success
    bool reaches_broker;
  };
  const Case cases[] = {
      {"paper account in the list", false, true, "P", std::nullopt, std::nullopt, true},
      {"live account", false, true, "L", std::nullopt,
       "Blocked: L is a live account (enable Allow Live Accounts in config)", false},
      {"paper flag absent", false, true, "U", std::nullopt,
       "Blocked: U is a live account (enable Allow Live Accounts in config)", false},
      {"not in the list", false, true, "X", std::nullopt,
       "Blocked: X is a live account (enable Allow Live Accounts in config)", false},
      {"allow_live lets the broker decide", true, true, "X", std::nullopt, std::nullopt, true},
      {"broker refuses", false, true, "P", BrokerError::http("500 Internal Server Error"),
       "Switch failed: HTTP error: 500 Internal Server Error", true},
      {"guard before the connection check", false, false, "X", std::nullopt,
       "Blocked: X is a live account (enable Allow Live Accounts in config)", false},
      {"disconnected with allow_live", true, false, "X", std::nullopt, "Not connected", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    shell.config.set(settings(c.allow_live));
    AppState initial = test::state_with_account("A");
    initial.accounts.push_back(test::account("P", true));
    initial.accounts.push_back(test::account("L", false));
    initial.accounts.push_back(test::account("U", std::nullopt));
    auto& conn = prepare(initial);
    ASSERT_TRUE(controller.connect());
    if (!c.connected) controller.disconnect();
    conn.broker->switch_result = c.broker_error ? BrokerResult<void>(*c.broker_error) : BrokerResult<void>();
    sink.clear();

    auto r = controller.switch_account(c.target);
    EXPECT_EQ(conn.broker->switches.size(), c.reaches_broker ? 1u : 0u);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, *c.error);
      EXPECT_TRUE(sink.events().empty());
    } else {
      ASSERT_TRUE(r);
      const auto events = sink.events();
      ASSERT_EQ(events.size(), 2u);
      EXPECT_EQ(events[0].payload, R"({"connected":true,"account":")" + c.target + R"(","status":"Connected"})");
      EXPECT_EQ(events[1].name, "state-update");  // the refresh
      // The shell leaves the current account to the stream.
      EXPECT_EQ(*current_account_id(*state()), "A");
    }
    controller.disconnect();
  }
}

}  // namespace
}  // namespace ostrevan
