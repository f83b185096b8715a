// The bridge between page and commands: replies, events, and the numbering and fall-backs of "state-update".
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bridge/bridge_hub.hpp"
#include "session/shell_state.hpp"
#include "commands/command_registry.hpp"
#include "model/json_write.hpp"
#include "runtime/runtime.hpp"
#include "state/app_state.hpp"
#include "state/state_change.hpp"

namespace ostrevan {
namespace {

using nlohmann::json;

class FakePage final : public PageConnection {
 public:
  void send(std::string message) override {
    {
      std::lock_guard lock(mutex_);
      messages_.push_back(json::parse(message));
    }
    arrived_.notify_all();
  }
  // Waits (bounded, generously: replies come from the pool's threads) until `count` messages arrived; returns
  // them all.
  std::vector<json> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait_for(lock, std::chrono::seconds(30), [&] { return messages_.size() >= count; });
    return messages_;
  }
  std::vector<json> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(messages_, {});
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<json> messages_;
};

AppState state_with_quote(const std::string& symbol, double bid) {
  AppState s;
  s.prices[symbol] = PriceQuote{symbol, bid, std::nullopt, std::nullopt, std::nullopt};
  return s;
}

StateChange quote_change(const std::string& symbol, double bid) {
  StateChange c;
  c.quotes.push_back(PriceQuote{symbol, bid, std::nullopt, std::nullopt, std::nullopt});
  return c;
}

StateChange orders_change(std::vector<std::string> ids) {
  StateChange c;
  c.fields = state_field_bit(StateField::orders);
  for (auto& id : ids) {
    Order o;
    o.orderId = std::move(id);
    c.values.orders.push_back(std::move(o));
  }
  return c;
}

AppState busy_state() {
  AppState s;
  for (int i = 0; i < 500; ++i) {
    const auto sym = "S" + std::to_string(i);
    s.prices[sym] = PriceQuote{sym, 1.0 * i, std::nullopt, std::nullopt, std::nullopt};
  }
  s.orders = orders_change({"1", "2", "3"}).values.orders;
  return s;
}

class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    registry_.add("echo", {{{"text", ArgType::string, {}}}},
                  [](ShellContext&, const json& args) { return command_string(args["text"].get<std::string>()); });
    registry_.add("version", {{}, true}, [](ShellContext&, const json&) { return command_string("inline"); });
    registry_.add("broken", {}, [](ShellContext&, const json&) -> CommandOutcome { throw std::runtime_error("boom"); });
    hub_.bind(context_);
    page_id_ = hub_.attach(page_);
  }

  ShellState state_;
  Runtime runtime_{2, 2};
  CommandRegistry registry_;
  BridgeHub hub_{registry_, runtime_};
  ShellContext context_{state_, hub_, runtime_, {}};
  std::shared_ptr<FakePage> page_ = std::make_shared<FakePage>();
  std::uint64_t page_id_ = 0;
};

TEST_F(Bridge, CommandCallsAreAnswered) {
  struct Case {
    const char* message;
    json reply;
  };
  const Case cases[] = {
      {R"({"id":1,"cmd":"echo","args":{"text":"hi","extra":1}})", {{"id", 1}, {"ok", true}, {"result", "hi"}}},
      {R"({"id":2,"cmd":"echo","args":{}})", {{"id", 2}, {"ok", false}, {"error", "echo: missing argument `text`"}}},
      {R"({"id":3,"cmd":"nope"})", {{"id", 3}, {"ok", false}, {"error", "Unknown command `nope`"}}},
      {R"({"id":4,"cmd":"broken","args":{}})", {{"id", 4}, {"ok", false}, {"error", "Task join error: boom"}}},
      {R"({"id":5,"cmd":7})", {{"id", 5}, {"ok", false}, {"error", "The command name must be a string"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    hub_.on_message(page_id_, c.message);
    const auto got = page_->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.reply);
    page_->take();
  }
}

TEST_F(Bridge, InlineCommandsAnswerOnTheCallingThread) {
  hub_.on_message(page_id_, R"({"id":9,"cmd":"version"})");
  const auto got = page_->take();  // no waiting: the reply must already be there
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["result"], "inline");
}

// Broker calls may hang up to their time-out: however many do, every other command is answered at once.
TEST_F(Bridge, HangingBrokerCommandsHoldBackNoOther) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  registry_.add("slow_broker_call", CommandSpec{{}, false, true}, [&](ShellContext&, const json&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return command_null();
  });
  for (int i = 0; i < 8; ++i) {
    hub_.on_message(page_id_, R"({"id":)" + std::to_string(100 + i) + R"(,"cmd":"slow_broker_call"})");
  }
  hub_.on_message(page_id_, R"({"id":1,"cmd":"echo","args":{"text":"now"}})");
  const auto got = page_->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["id"], 1);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(page_->wait_for(9).size(), 9u);
}

// Cancels and closes have threads of their own: however many look-ups and orders hang at the broker (more
// orders than the lane of orders may hold at once), a cancel is answered, and so is every order in the end.
TEST_F(Bridge, CancelsAreAnsweredWhileLookUpsAndOrdersHang) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  auto hang = [&](ShellContext&, const json&) {
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return command_null();
  };
  auto on = [](BrokerLane lane) {
    CommandSpec spec{{}, false, true};
    spec.lane = lane;
    return spec;
  };
  registry_.add("slow_lookup", on(BrokerLane::lookups), hang);
  registry_.add("slow_order", on(BrokerLane::orders), hang);
  registry_.add("cancel", on(BrokerLane::urgent),
                [](ShellContext&, const json&) { return command_string("cancelled"); });
  int id = 100;
  for (int i = 0; i < 8; ++i)
    hub_.on_message(page_id_, R"({"id":)" + std::to_string(id++) + R"(,"cmd":"slow_lookup"})");
  const int orders = static_cast<int>(Runtime::order_threads_bound) + 4;
  for (int i = 0; i < orders; ++i) {
    hub_.on_message(page_id_, R"({"id":)" + std::to_string(id++) + R"(,"cmd":"slow_order"})");
  }
  hub_.on_message(page_id_, R"({"id":1,"cmd":"cancel"})");
  const auto got = page_->wait_for(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], (json{{"id", 1}, {"ok", true}, {"result", "cancelled"}}));
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_EQ(page_->wait_for(static_cast<std::size_t>(9 + orders)).size(), static_cast<std::size_t>(9 + orders));
}

// A page that loads, reloads or whose link dropped may have missed anything, a "Disconnected" above all: its
// hello is answered with one message holding the whole state, the outbound queue, the connection status and
// the loss lockout as they stand in the sequence of messages, the state and the queue before the status.
TEST_F(Bridge, AHelloGetsEverythingAsItStandsInOneMessage) {
  const json disconnected = json::parse(R"({"connected":false,"account":null,"status":"Disconnected"})");
  const json connected_a = json::parse(R"({"connected":true,"account":"A","status":"Connected"})");
  const json queue = json::parse(R"({"queued":1,"orders":[{"id":"q1","symbol":"AAPL"}]})");
  const json empty_queue = json::parse(R"({"queued":0,"orders":[]})");

  // Before any state or event: the welcome and the flag as it stands.
  hub_.on_message(page_id_, R"({"hello":1})");
  auto got = page_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], json::array({{{"welcome", 1}}, {{"event", "connection-status"}, {"payload", disconnected}}}));

  AppState s = state_with_quote("AAPL", 1.5);
  s.current_account = Account{};
  s.current_account->id = "A";
  hub_.emit_state_update(s);
  state_.connected.set(true);
  page_->take();

  struct Case {
    const char* name;
    std::vector<std::pair<const char*, json>> events;  // emitted before the hello
    const char* hello;
    std::vector<json> after_state;  // the bundle's members after the welcome and the state
  };
  const Case cases[] = {
      {"no status event yet: the flag",
       {},
       R"({"hello":1,"resume":1})",
       {{{"event", "connection-status"}, {"payload", connected_a}}}},
      {"a queue while connected",
       {{"connection-status", connected_a}, {"outbound-queue", queue}},
       R"({"hello":1})",
       {{{"event", "outbound-queue"}, {"payload", queue}}, {{"event", "connection-status"}, {"payload", connected_a}}}},
      {"the queue emptied",
       {{"outbound-queue", empty_queue}},
       R"({"hello":1,"resume":1})",
       {{{"event", "outbound-queue"}, {"payload", empty_queue}},
        {{"event", "connection-status"}, {"payload", connected_a}}}},
      // The status the pages were last told wins over the flag, which flips before the event goes out.
      {"disconnected: the queue went with the connection",
       {{"outbound-queue", queue}, {"connection-status", disconnected}},
       R"({"hello":1,"resume":1})",
       {{{"event", "connection-status"}, {"payload", disconnected}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [event, payload] : c.events) hub_.emit(event, payload.dump());
    page_->take();
    hub_.on_message(page_id_, c.hello);
    got = page_->take();
    ASSERT_EQ(got.size(), 1u);
    const json& bundle = got[0];
    ASSERT_TRUE(bundle.is_array());
    ASSERT_EQ(bundle.size(), 2 + c.after_state.size()) << bundle.dump();
    EXPECT_EQ(bundle[0], (json{{"welcome", 1}}));
    EXPECT_EQ(bundle[1]["event"], "state-update");
    EXPECT_EQ(bundle[1]["seq"], 1);
    EXPECT_TRUE(bundle[1]["payload"].contains("state")) << "the whole state, not a change against one the page lost";
    for (std::size_t i = 0; i < c.after_state.size(); ++i) EXPECT_EQ(bundle[2 + i], c.after_state[i]);
  }

  // Once the daily loss lockout has reported, a hello hears its state last.
  state_.loss_lockout.evaluate(std::string("A"), -600.0, 500.0, nullptr);
  hub_.on_message(page_id_, R"({"hello":1,"resume":1})");
  got = page_->take();
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].size(), 4u);
  EXPECT_EQ(got[0][3]["event"], "loss-lockout");
  EXPECT_EQ(got[0][3]["payload"]["locked"], true);

  // The next change goes on top of the state the hello carried.
  hub_.emit_state_update(state_with_quote("AAPL", 2.5));
  got = page_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["base"], 1);
}

// The answer to get_state travels in the sequence of state updates and events, says which message's state it
// holds, and reports the connection as the pages were last told it.
TEST_F(Bridge, GetStateIsAnsweredInLineWithTheUpdates) {
  registry_.add("get_state", {}, [](ShellContext&, const json&) { return command_json(R"({"stale":true})"); });
  hub_.on_message(page_id_, R"({"id":1,"cmd":"get_state"})");
  auto got = page_->take();  // no waiting: answered in line
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0],
            json::parse(R"({"id":1,"ok":true,"result":{"connected":false,"account":null,"state":null},"seq":0})"));

  AppState s = state_with_quote("AAPL", 1.0);
  s.current_account = Account{};
  s.current_account->id = "A";
  hub_.emit("connection-status", R"({"connected":true,"account":"A","status":"Connected"})");
  hub_.emit_state_update(s);
  hub_.emit_state_change(quote_change("AAPL", 2.0));
  page_->take();
  // The session's flag and state may already be ahead of what the pages were told: the answer is not.
  state_.connected.set(false);
  state_.app_state.set(state_with_quote("AAPL", 9.0));
  hub_.on_message(page_id_, R"({"id":2,"cmd":"get_state"})");
  got = page_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["seq"], 2);
  EXPECT_EQ(got[0]["result"]["connected"], true);
  EXPECT_EQ(got[0]["result"]["account"], "A");
  EXPECT_EQ(got[0]["result"]["state"]["prices"]["AAPL"]["bid"], 2.0);

  hub_.emit("connection-status", R"({"connected":false,"account":null,"status":"Disconnected"})");
  hub_.on_message(page_id_, R"({"id":3,"cmd":"get_state"})");
  got = page_->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["result"]["connected"], false) << "an answer after \"Disconnected\" must not say connected";
  EXPECT_EQ(got[1]["result"]["state"]["prices"]["AAPL"]["bid"], 2.0) << "the last state stays readable";
}

TEST_F(Bridge, MalformedMessagesAreDropped) {
  for (const char* bad : {"not json", "[1,2]", R"({"cmd":"echo","args":{"text":"x"}})",
                          R"({"id":"1","cmd":"echo","args":{"text":"x"}})", "{}"}) {
    SCOPED_TRACE(bad);
    hub_.on_message(page_id_, bad);
  }
  hub_.on_message(page_id_ + 100, R"({"id":1,"cmd":"version"})");  // a page that is not attached
  EXPECT_TRUE(page_->take().empty());
}

TEST_F(Bridge, EventsReachEveryPage) {
  auto second = std::make_shared<FakePage>();
  const auto second_id = hub_.attach(second);
  hub_.emit("hotkeys-updated", "null");
  for (auto* page : {page_.get(), second.get()}) {
    const auto got = page->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (json{{"event", "hotkeys-updated"}, {"payload", nullptr}}));
  }
  hub_.detach(second_id);
  hub_.emit("connection-status", R"({"connected":false,"account":null,"status":"Disconnected"})");
  EXPECT_EQ(page_->take().size(), 1u);
  EXPECT_TRUE(second->take().empty());
}

TEST_F(Bridge, StateUpdatesAreNumberedAndFallBackToTheWholeState) {
  hub_.emit_state_update(state_with_quote("AAPL", 1.0));
  hub_.emit_state_update(state_with_quote("AAPL", 2.0));
  auto got = page_->take();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["seq"], 1);
  EXPECT_EQ(got[0]["payload"]["state"]["prices"]["AAPL"]["bid"], 1.0);
  EXPECT_EQ(got[1]["seq"], 2);
  EXPECT_EQ(got[1]["base"], 1);
  EXPECT_EQ(
      got[1]["delta"],
      (json{{"set", json::object()},
            {"prices",
             {{"AAPL",
               {{"symbol", "AAPL"}, {"bid", 2.0}, {"ask", nullptr}, {"last", nullptr}, {"timestamp", nullptr}}}}}}));

  // A page that missed something asks; it gets the latest whole state at once, numbered as it was.
  hub_.on_message(page_id_, R"({"resync":1})");
  got = page_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["seq"], 2);
  EXPECT_EQ(got[0]["payload"]["state"]["prices"]["AAPL"]["bid"], 2.0);

  // A reloaded page says hello: it gets the whole state with its welcome; a page attached late starts whole.
  hub_.on_message(page_id_, R"({"hello":1})");
  const auto welcome = page_->take();
  ASSERT_EQ(welcome.size(), 1u);
  EXPECT_EQ(welcome[0][0], (json{{"welcome", 1}}));
  EXPECT_EQ(welcome[0][1]["seq"], 2);
  EXPECT_TRUE(welcome[0][1].contains("payload"));
  auto late = std::make_shared<FakePage>();
  hub_.attach(late);
  hub_.emit_state_update(state_with_quote("AAPL", 3.0));
  got = late->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["seq"], 3);
  EXPECT_TRUE(got[0].contains("payload"));
  got = page_->take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["base"], 2);
}

// Puts the page's state back together from messages, as the page does, checking the numbering.
class PageMirror {
 public:
  void receive(const json& message) {
    ASSERT_EQ(message["event"], "state-update");
    if (message.contains("payload")) {
      state_ = message["payload"]["state"];
    } else {
      ASSERT_EQ(message["base"], seq_) << message.dump();
      for (const auto& [key, value] : message["delta"]["set"].items()) state_[key] = value;
      if (message["delta"].contains("splice")) {
        for (const auto& [key, splice] : message["delta"]["splice"].items()) {
          auto& list = state_[key];
          const auto at = list.begin() + splice["at"].get<std::ptrdiff_t>();
          list.erase(at, at + splice["remove"].get<std::ptrdiff_t>());
          list.insert(list.begin() + splice["at"].get<std::ptrdiff_t>(), splice["items"].begin(),
                      splice["items"].end());
        }
      }
      if (message["delta"].contains("prices")) {
        for (const auto& [sym, q] : message["delta"]["prices"].items()) state_["prices"][sym] = q;
      }
    }
    seq_ = message["seq"].get<std::uint64_t>();
  }
  const json& state() const { return state_; }

 private:
  json state_;
  std::uint64_t seq_ = 0;
};

TEST_F(Bridge, AChangeSendsOnlyWhatItChanged) {
  hub_.emit_state_update(busy_state());
  const auto whole = page_->take();
  ASSERT_EQ(whole.size(), 1u);

  struct Case {
    const char* what;
    StateChange change;
    json delta;
  };
  const json quote7 = {{"symbol", "S7"}, {"bid", 70.5}, {"ask", nullptr}, {"last", nullptr}, {"timestamp", nullptr}};
  std::vector<Case> cases;
  cases.push_back({"one quote", quote_change("S7", 70.5), {{"set", json::object()}, {"prices", {{"S7", quote7}}}}});
  cases.push_back({"the same quote again", quote_change("S7", 70.5), {{"set", json::object()}}});
  cases.push_back({"the same orders", orders_change({"1", "2", "3"}), {{"set", json::object()}}});
  const auto order_json = [](const char* id) {
    return json::parse(to_json_text(orders_change({id}).values.orders[0]));
  };
  const auto splice = [](int at, int remove, json items) {
    return json{{"set", json::object()}, {"splice", {{"orders", {{"at", at}, {"remove", remove}, {"items", items}}}}}};
  };
  cases.push_back({"a new order at the end", orders_change({"1", "2", "3", "4"}), splice(3, 0, {order_json("4")})});
  cases.push_back(
      {"a new order at the start", orders_change({"0", "1", "2", "3", "4"}), splice(0, 0, {order_json("0")})});
  cases.push_back({"one order changed", orders_change({"0", "1", "9", "3", "4"}), splice(2, 1, {order_json("9")})});
  cases.push_back({"one order gone", orders_change({"0", "1", "3", "4"}), splice(2, 1, json::array())});
  cases.push_back({"other orders", orders_change({"4"}), splice(0, 3, json::array())});
  cases.push_back({"nothing in common", orders_change({"5"}), {{"set", {{"orders", json::array({order_json("5")})}}}}});
  std::uint64_t seq = 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    hub_.emit_state_change(std::move(c.change));
    const auto got = page_->take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["base"], seq);
    EXPECT_EQ(got[0]["seq"], seq + 1);
    EXPECT_EQ(got[0]["delta"], c.delta);
    ++seq;
  }
  // A page that asks again gets the whole state, every change included.
  hub_.on_message(page_id_, R"({"resync":1})");
  const auto again = page_->take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0]["payload"]["state"]["prices"]["S7"]["bid"], 70.5);
  EXPECT_EQ(again[0]["payload"]["state"]["orders"].size(), 1u);
}

// The session's orders travel as list changes like the others: a page there from the start, a page attached
// late and a page that missed a change and asked again all end with the same session orders, although each
// update listed one order only.
TEST_F(Bridge, EveryPageEndsWithTheSameSessionOrders) {
  AppState store;
  apply_update(store, update::Accounts{Account{"A", "A", true, {}, {}, {}}, {Account{"A", "A", true, {}, {}, {}}}});
  hub_.emit_state_update(store);
  PageMirror from_start;
  for (const auto& m : page_->take()) from_start.receive(m);

  auto order = [](const char* id, const char* status) {
    Order o;
    o.orderId = id;
    o.orderChainId = id;
    o.status = status;
    return o;
  };
  const std::vector<Order> stream = {order("1", "WORKING"), order("2", "WORKING"), order("1", "FILLED"),
                                     order("3", "WORKING"), order("2", "CANCELLED")};
  auto late = std::make_shared<FakePage>();
  std::uint64_t late_id = 0;
  for (std::size_t i = 0; i < stream.size(); ++i) {
    if (i == 3) late_id = hub_.attach(late);
    auto change = apply_update_with_change(store, update::Orders{"A", {stream[i]}});
    ASSERT_TRUE(change);
    hub_.emit_state_change(std::move(*change));
  }
  for (const auto& m : page_->take()) from_start.receive(m);
  PageMirror late_mirror;
  for (const auto& m : late->take()) late_mirror.receive(m);
  hub_.on_message(late_id, R"({"resync":1})");
  PageMirror resynced;
  for (const auto& m : late->take()) resynced.receive(m);

  json expected = json::array();
  for (const auto& o : store.session_orders) expected.push_back(json::parse(to_json_text(o)));
  ASSERT_EQ(expected.size(), 3u);
  EXPECT_EQ(expected[0]["status"], "FILLED");
  EXPECT_EQ(expected[1]["status"], "CANCELLED");
  EXPECT_EQ(from_start.state()["session_orders"], expected);
  EXPECT_EQ(late_mirror.state()["session_orders"], expected);
  EXPECT_EQ(resynced.state()["session_orders"], expected);
  EXPECT_EQ(from_start.state()["orders"].size(), 1u) << "orders keeps only the last update's list";
}

// A connection that can be made to look behind, and whose drain notice the test gives by hand.
class SlowPage final : public PageConnection {
 public:
  void send(std::string message) override { messages.push_back(json::parse(message)); }
  std::size_t queued_bytes() const override { return queued; }
  void notify_when_drained(std::function<void()> fn) override { drained = std::move(fn); }
  std::vector<json> messages;
  std::size_t queued = 0;
  std::function<void()> drained;
};

TEST_F(Bridge, APageThatFellBehindGetsTheNewestQuoteOfEachSymbolOnceItDrains) {
  auto slow = std::make_shared<SlowPage>();
  hub_.detach(page_id_);
  hub_.attach(slow);
  AppState expected = busy_state();
  hub_.emit_state_update(expected);
  ASSERT_EQ(slow->messages.size(), 1u);

  // Behind: a burst of quotes over three symbols leaves nothing on the connection.
  slow->queued = BridgeHub::hold_quotes_above + 1;
  for (int i = 0; i < 30000; ++i) {
    const auto sym = "S" + std::to_string(i % 3);
    hub_.emit_state_change(quote_change(sym, i));
    expected.prices[sym].bid = i;
  }
  EXPECT_EQ(slow->messages.size(), 1u);
  ASSERT_TRUE(slow->drained);

  // Anything but a quote goes at once, after the quotes that waited before it.
  hub_.emit_state_change(orders_change({"9"}));
  expected.orders = orders_change({"9"}).values.orders;
  ASSERT_EQ(slow->messages.size(), 3u);
  EXPECT_EQ(slow->messages[1]["delta"]["prices"].size(), 3u);
  EXPECT_EQ(slow->messages[1]["delta"]["prices"]["S0"]["bid"], 29997);
  EXPECT_TRUE(slow->messages[2]["delta"]["set"].contains("orders"));

  // Still behind: more quotes wait, then go as one message when the connection has drained.
  hub_.emit_state_change(quote_change("S1", -1));
  hub_.emit_state_change(quote_change("S1", -2));
  expected.prices["S1"].bid = -2;
  EXPECT_EQ(slow->messages.size(), 3u);
  slow->queued = 0;
  std::exchange(slow->drained, nullptr)();
  ASSERT_EQ(slow->messages.size(), 4u);
  EXPECT_EQ(slow->messages[3]["delta"]["prices"].size(), 1u);

  // Caught up: quotes flow one by one again.
  hub_.emit_state_change(quote_change("S2", 5));
  expected.prices["S2"].bid = 5;
  ASSERT_EQ(slow->messages.size(), 5u);

  PageMirror page;
  for (const auto& m : slow->messages) page.receive(m);
  EXPECT_EQ(page.state(), json::parse(to_json(expected)));
}

// Quotes held back for a page that fell behind go out before any event, so nothing of a session reaches the
// page after the event that ended it (a "Disconnected" followed by the ended session's quotes would draw its
// positions again); a get_state answer, too, never comes before them.
TEST_F(Bridge, HeldQuotesGoBeforeEveryEvent) {
  struct Case {
    const char* what;
    std::function<void(BridgeHub&, std::uint64_t)> act;
  };
  const Case cases[] = {
      {"an event",
       [](BridgeHub& hub, std::uint64_t) {
         hub.emit("connection-status", R"({"connected":false,"account":null,"status":"Disconnected"})");
       }},
      {"a get_state answer",
       [](BridgeHub& hub, std::uint64_t id) { hub.on_message(id, R"({"id":1,"cmd":"get_state"})"); }},
  };
  hub_.detach(page_id_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto slow = std::make_shared<SlowPage>();
    const auto id = hub_.attach(slow);
    hub_.emit_state_update(busy_state());
    slow->queued = BridgeHub::hold_quotes_above + 1;
    hub_.emit_state_change(quote_change("S1", -1));
    hub_.emit_state_change(quote_change("S2", -2));
    ASSERT_EQ(slow->messages.size(), 1u);
    c.act(hub_, id);
    ASSERT_EQ(slow->messages.size(), 3u);
    EXPECT_EQ(slow->messages[1]["delta"]["prices"].size(), 2u);
    EXPECT_FALSE(slow->messages[2].contains("delta"));
    slow->queued = 0;
    if (slow->drained) std::exchange(slow->drained, nullptr)();
    EXPECT_EQ(slow->messages.size(), 3u) << "nothing may follow";
    hub_.detach(id);
  }
}

}  // namespace
}  // namespace ostrevan
