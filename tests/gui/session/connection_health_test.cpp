// The connection's health against a scripted connector: the age of the broker's last message, a connection
// that drops by itself (kept on show with its reason), the reconnect with its backoff (the account shown comes
// back, the orders that changed while away are listed against the journal), its Cancel, a journal that cannot
// write, the export of the journal; and the pure parts: the backoff, the latency book, the away list.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "gui/session/session_fakes.hpp"
#include "journal/journal_export.hpp"
#include "journal/order_journal.hpp"
#include "runtime/runtime.hpp"
#include "session/away_orders.hpp"
#include "session/order_latency.hpp"
#include "session/session_controller.hpp"
#include "session/shell_state.hpp"
#include "support/temp_dir.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using test::FakeConnection;
using test::RecordingSink;
using json = nlohmann::json;

// Polls a condition that other threads bring about. The check after the loop counts a change that
// came during the last sleep, and it means the condition is tested at least once even with a
// timeout of zero.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 30s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

// Builds a buy of 10 in account A. The texts expected from the away list contain this side and
// quantity.
Order order(std::string id, std::string status, std::optional<double> filled = std::nullopt,
            std::optional<double> price = std::nullopt) {
  Order o = test::order(std::move(id), "A");
  o.status = std::move(status);
  o.instrument = "AAPL";
  o.side = "BUY";
  o.quantity = 10;
  o.filledQuantity = filled;
  o.averagePrice = price;
  return o;
}

// Runs a real SessionController on scripted connections. A test prepares connections and
// connect_fn hands them out in that order; the test keeps the sending end of each stream, so it
// can play the broker by sending updates or by hanging up. Derived fixtures only choose whether to
// reconnect and how far the waits are stretched.
class HealthTest : public ::testing::Test {
 protected:
  explicit HealthTest(bool reconnect = false, double delay_scale = 0.05)
      : shell(settings(reconnect)), delay_scale_(delay_scale) {}

  static Config settings(bool reconnect) {
    Config c;
    c.broker.base_url = "http://127.0.0.1:1";
    c.connection.auto_reconnect = reconnect;
    // Together with the scale 0.05 the waits are 50 ms, then 100 ms, and stay there, since two
    // seconds is the cap.
    c.connection.reconnect_max_delay_s = 2;
    return c;
  }

  // The session ends before the senders go, so their closing is not taken for a drop. The lock is
  // the one connect_fn takes.
  ~HealthTest() override {
    controller.disconnect();
    std::lock_guard lock(mutex);
    for (auto& c : prepared) c.stream = Sender<BrokerUpdate>{};
  }

  // The returned reference stays valid when more connections are prepared, because a deque does
  // not move its elements when it grows at the end.
  FakeConnection& prepare(AppState initial = test::state_with_account("A")) {
    std::lock_guard lock(mutex);
    auto& c = prepared.emplace_back();
    c.initial = std::move(initial);
    return c;
  }

  SessionOptions options() {
    SessionOptions o;
    o.connect_fn = [this](const Config&) -> BrokerResult<BrokerConnection> {
      // Counted before the refusal is decided, so refused attempts are part of the number the
      // tests check.
      ++connect_calls;
      std::lock_guard lock(mutex);
      // A refusal uses up a count but no prepared connection; the next one stays ready for the
      // attempt that succeeds.
      if (refuse_connects > 0) {
        --refuse_connects;
        return BrokerError::websocket("upgrade refused (503)");
      }
      // Throws when a test lets the session connect more often than it has prepared for.
      FakeConnection& c = prepared.at(handed_out++);
      // Each connect gets a channel of its own. The session reads from the receiver, and dropping
      // the sender kept in the fake is what ends the stream.
      auto [sender, receiver] = make_channel<BrokerUpdate>();
      c.stream = std::move(sender);
      return BrokerConnection{c.initial, c.broker, std::make_unique<test::FakeStream>(std::move(receiver)), nullptr};
    };
    // This path also decides where the journal goes: orders.db in the same folder, which one test
    // blocks on purpose.
    o.locate_settings = [this]() -> ConfigResult<std::filesystem::path> {
      return ConfigResult<std::filesystem::path>(boost::system::in_place_value, dir.path() / "config.toml");
    };
    // The journal as the program starts it: the real one, which says when it cannot write.
    o.start_journal = nullptr;
    // Short, so that a test can wait for several ticks, or for their absence, in a fraction of a
    // second.
    o.health_interval = 50ms;
    o.reconnect_delay_scale = delay_scale_;  // 0.05: 50 ms, 100 ms, ...
    o.export_folder = [this](const std::filesystem::path&) { return dir.path() / "downloads"; };
    return o;
  }

  // Returns the recorded events of one name, parsed and in the order they were sent, so back() is
  // the latest.
  std::vector<json> payloads(std::string_view name) {
    std::vector<json> out;
    for (const auto& e : sink.events()) {
      if (e.name == name) out.push_back(json::parse(e.payload));
    }
    return out;
  }
  // Asks the controller for its state now, independent of which events have been sent.
  json health() { return json::parse(controller.health_json()); }
  // Closes the current connection's stream, as a platform that hangs up; `last_word` is its status text.
  void drop(FakeConnection& c, std::optional<std::string> last_word = std::nullopt) {
    // Sent before the sender is dropped, so the session reads the text first and can give it as
    // the reason when the stream ends.
    if (last_word) c.stream.send(update::StatusText{*last_word});
    c.stream = Sender<BrokerUpdate>{};
  }

  test::TempDir dir{"health-test"};
  ShellState shell;
  // Read by options() while the controller is being built, so it has to stay declared before it.
  double delay_scale_;
  Runtime runtime{2, 8};
  RecordingSink sink;
  // Guards prepared, handed_out and refuse_connects, since connect_fn may run on another thread
  // than the test when the session reconnects by itself.
  std::mutex mutex;
  std::deque<FakeConnection> prepared;
  std::size_t handed_out = 0;
  // Atomic because tests read it without the lock while attempts are still going on.
  std::atomic<int> connect_calls{0};
  int refuse_connects = 0;  // guarded by mutex
  // Last on purpose: it is built from the members above and refers to them, so it must be created
  // after them and destroyed before them.
  SessionController controller{shell, runtime, sink, options()};
};

class ReconnectTest : public HealthTest {
 protected:
  ReconnectTest() : HealthTest(true) {}
};

// The first attempt waits long enough for the trader to come first.
class SlowReconnectTest : public HealthTest {
 protected:
  // The first wait of one second becomes thirty, so a reconnect cannot start within the test.
  SlowReconnectTest() : HealthTest(true, 30.0) {}
};

TEST_F(HealthTest, TheAgeOfTheLastMessageGrowsInSilenceAndStartsOverWithAMessage) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  // Three events without any update from the broker show that the health is sent repeatedly and
  // not only on a change.
  ASSERT_TRUE(sink.wait_for("connection-health", 3));
  const json first = payloads("connection-health").back();
  EXPECT_EQ(first["connected"], true);
  EXPECT_EQ(first["stale_after_ms"], 3000);
  EXPECT_TRUE(first["lost"].is_null());
  EXPECT_TRUE(first["reconnect"].is_null());
  std::this_thread::sleep_for(300ms);
  // The connector's idle tick is no message from the broker.
  c.stream.send(update::Heartbeat{});
  ASSERT_TRUE(eventually([&] { return health()["last_message_age_ms"].get<std::int64_t>() >= 300; }));
  c.stream.send(update::PriceUpdate{PriceQuote{"AAPL", 1.0, 1.1, std::nullopt, std::nullopt, std::nullopt}});
  // The age had already reached 300 ms and only grows in silence, so a smaller value proves that
  // the price started it over.
  EXPECT_TRUE(eventually([&] { return health()["last_message_age_ms"].get<std::int64_t>() < 300; }));
  controller.disconnect();
  EXPECT_TRUE(health()["last_message_age_ms"].is_null());
  // The ticker of the ended connection says no more.
  const auto ticks = sink.count("connection-health");
  // Four times the health interval, long enough for a ticker still running to give itself away.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(sink.count("connection-health"), ticks);
}

TEST_F(HealthTest, AConnectionThatDropsIsKeptOnShowWithItsReasonUntilTheTraderActs) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  // Forgets the events of the connect, so the wait below can only be met by the drop.
  sink.clear();
  drop(c, "The platform closed the push stream");
  ASSERT_TRUE(sink.wait_for("connection-status", 1));
  const auto events = sink.events();
  // Guards the two accesses from the end of the list that follow.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back().payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
  const json lost = json::parse(events[events.size() - 2].payload);
  EXPECT_EQ(events[events.size() - 2].name, "connection-health") << "the page hears why before the Disconnected";
  EXPECT_EQ(lost["lost"]["reason"], "The platform closed the push stream");
  EXPECT_EQ(lost["lost"]["account"], "A");
  EXPECT_TRUE(lost["reconnect"].is_null()) << "no reconnect unless the settings ask";
  EXPECT_TRUE(shell.app_state.get().has_value()) << "the last state stays";

  // A stream that ends without a word still gives a reason.
  auto& d = prepare();
  // Connects again without a disconnect in between: the dropped connection on show does not stand
  // in the way.
  ASSERT_TRUE(controller.connect());
  EXPECT_TRUE(health()["lost"].is_null()) << "a new connection is current again";
  drop(d);
  ASSERT_TRUE(eventually([&] { return !health()["lost"].is_null(); }));
  EXPECT_EQ(health()["lost"]["reason"], "The broker's update stream ended");
  sink.clear();
  // The connection is gone already, yet the disconnect still has work: it clears the reason and
  // then repeats the status, exactly two events in this order.
  controller.disconnect();
  EXPECT_TRUE(health()["lost"].is_null());
  const auto after = sink.events();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].name, "connection-health");
  EXPECT_EQ(after[1].payload, R"({"connected":false,"account":null,"status":"Disconnected"})");
}

TEST_F(ReconnectTest, ReconnectsWithBackoffRestoresTheAccountAndListsWhatChangedWhileAway) {
  // Shown before the drop: account B (the trader chose it), with one working order and one about to fill.
  AppState on_b = test::state_with_account("B");
  on_b.accounts = {test::account("A", true), test::account("B", true)};
  auto& first = prepare(on_b);
  ASSERT_TRUE(controller.connect());
  Order working = order("O1", "WORKING");
  working.account = "B";
  Order resting = order("O2", "WORKING");
  resting.account = "B";
  first.stream.send(update::Orders{"B", {working, resting}});
  // Waits until the orders have been taken in. Dropping the stream earlier could leave nothing to
  // compare with later.
  ASSERT_TRUE(eventually([&] { return shell.app_state.get()->orders.size() == 2; }));

  // Back on the settings' account A; meanwhile O1 filled, O2 ended unseen, O3 is new.
  AppState on_a = test::state_with_account("A");
  on_a.accounts = {test::account("A", true), test::account("B", true)};
  // Prepared before the drop, because the reconnect may ask for it at any moment afterwards.
  auto& second = prepare(on_a);
  Order filled = order("O1", "FILLED", 10, 101.5);
  filled.account = "B";
  Order fresh = order("O3", "WORKING");
  fresh.account = "B";
  // The broker's answer after the reconnect. O2 is missing from it, which is how an order that
  // ended unseen shows itself.
  second.broker->orders_result = std::vector<Order>{filled, fresh};
  {
    std::lock_guard lock(mutex);
    // The first two attempts fail and the third succeeds. With the trader's own connect that makes
    // 1 + 2 + 1 = 4 calls.
    refuse_connects = 2;
  }
  drop(first, "The platform closed the push stream");

  ASSERT_TRUE(sink.wait_for("away-orders", 1)) << "reconnected after " << connect_calls << " attempts";
  EXPECT_TRUE(shell.connected.get());
  EXPECT_EQ(connect_calls, 4) << "the first connect, two refused attempts, the one that worked";
  {
    std::lock_guard lock(second.broker->mutex);
    // The new connection starts on account A, so exactly one switch is needed to return to B.
    EXPECT_EQ(second.broker->switches, std::vector<std::string>{"B"}) << "the account shown comes back";
  }

  // The countdown the page showed: attempts numbered, the last failure named, then connecting.
  std::vector<int> attempts;
  std::optional<std::string> last_error;
  for (const json& h : payloads("connection-health")) {
    // Leaves only the countdown events: those without a reconnect and those of an attempt under
    // way are passed over.
    if (h["reconnect"].is_null() || h["reconnect"]["connecting"] == true) continue;
    attempts.push_back(h["reconnect"]["attempt"].get<int>());
    if (h["reconnect"]["last_error"].is_string()) last_error = h["reconnect"]["last_error"].get<std::string>();
  }
  // An exact list, so each attempt announces its countdown once and the numbers do not start over
  // after a failure.
  EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(last_error, "Connection failed: WebSocket error: upgrade refused (503)");
  EXPECT_TRUE(health()["lost"].is_null());
  EXPECT_TRUE(health()["reconnect"].is_null());

  const json away = payloads("away-orders").back();
  EXPECT_EQ(away["account"], "B");
  std::vector<std::string> texts;
  for (const auto& o : away["orders"]) texts.push_back(o["text"].get<std::string>());
  // Orders the broker lists come first, in its order, followed by the ones it no longer lists. O1
  // went from WORKING to FILLED with 10 at 101.5, O3 is unknown to the journal, and O2 is gone.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "AAPL BUY 10: WORKING \u2192 FILLED 10 @ 101.5",
                       "New: AAPL BUY 10 WORKING",
                       "AAPL BUY 10: WORKING \u2192 no longer listed by the broker (filled or cancelled while away)",
                   }));
}

TEST_F(ReconnectTest, CancelStopsTheAttemptsAndKeepsTheDroppedConnectionOnShow) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  {
    std::lock_guard lock(mutex);
    // Far more than the test can use up, so no attempt succeeds and the session keeps trying until
    // it is told to stop.
    refuse_connects = 1000;
  }
  drop(c);
  // Three calls are the trader's connect and at least two attempts, so the cancel comes after a
  // retry and not during the first wait.
  ASSERT_TRUE(eventually([&] { return connect_calls >= 3; })) << "it keeps trying";
  controller.cancel_reconnect();
  // Read after the cancel. An attempt that had begun but was not yet counted may still add one,
  // which the check below allows.
  const int calls = connect_calls;
  EXPECT_TRUE(health()["reconnect"].is_null());
  EXPECT_FALSE(health()["lost"].is_null()) << "the dropped connection stays on show";
  std::this_thread::sleep_for(500ms);  // several times the longest wait of these tests
  EXPECT_LE(connect_calls, calls + 1) << "an attempt under way may finish, no new one starts";
}

TEST_F(SlowReconnectTest, TheTradersOwnConnectEndsTheWaitAndConnectsAtOnce) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  prepare();
  drop(c);
  // The loss has to be noticed first; a connect before that would not meet a pending reconnect.
  ASSERT_TRUE(eventually([&] { return !health()["lost"].is_null(); }));
  ASSERT_TRUE(controller.connect());
  EXPECT_TRUE(health()["reconnect"].is_null());
  std::this_thread::sleep_for(300ms);
  // The first connect and the trader's second one. An attempt by the reconnect would make it
  // three.
  EXPECT_EQ(connect_calls, 2) << "no attempt of the reconnect beside the trader's";
}

TEST_F(HealthTest, AJournalThatCannotOpenItsFileSaysSoOnThePage) {
  std::filesystem::create_directories(dir.path() / "orders.db");  // a folder where the file goes
  prepare();
  ASSERT_TRUE(controller.connect());
  // The journal opens its file on its own thread, so connect succeeds and the failure shows up in
  // the health a little later.
  ASSERT_TRUE(eventually([&] { return health()["journal"].is_string(); }));
  const std::string text = health()["journal"].get<std::string>();
  EXPECT_EQ(text.rfind("Order journal: Failed to open orders DB: ", 0), 0u) << text;
  EXPECT_NE(text.find("Orders are not being recorded."), std::string::npos) << text;
}

TEST_F(HealthTest, TheExportWritesAFileOfItsOwnNameAndNeverOverAnother) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  Order o = order("O1", "FILLED", 10, 100);
  // Long before today, yet the export for today contains the order: it is selected by the day it
  // was recorded and not by its transaction time.
  o.transactionTime = "2024-05-01T14:00:00Z";
  c.stream.send(update::Orders{"A", {o}});
  const std::string today = new_york_date(std::chrono::system_clock::now());
  // The journal writes on its own thread, so the export is repeated until the row is there. With
  // false as the last argument it returns the rows without saving a file, and an empty end date is
  // accepted.
  ASSERT_TRUE(eventually([&] {
    auto r = controller.export_journal(today, "", false);
    return r && json::parse(*r)["rows"] == 1;
  }));
  std::vector<std::filesystem::path> paths;
  // The same export twice. Both answers give the plain file_name, but the second path gets " (2)"
  // because the first file is already there.
  for (int i = 0; i < 2; ++i) {
    auto r = controller.export_journal(today, today, true);
    ASSERT_TRUE(r) << r.error().text;
    const json j = json::parse(*r);
    EXPECT_EQ(j["file_name"], "ostrevan-orders-" + today + ".csv");
    ASSERT_TRUE(j["path"].is_string());
    paths.emplace_back(j["path"].get<std::string>());
    std::ifstream file(paths.back(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, j["csv"].get<std::string>());
  }
  ASSERT_EQ(paths.size(), 2u);
  EXPECT_NE(paths[0], paths[1]);
  EXPECT_EQ(paths[0], dir.path() / "downloads" / ("ostrevan-orders-" + today + ".csv"));
  EXPECT_EQ(paths[1].filename(), "ostrevan-orders-" + today + " (2).csv");
  // A date that cannot be read is refused with an error and not taken as an open range.
  auto bad = controller.export_journal("yesterday", "", true);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "Export refused: a date must be YYYY-MM-DD (got \"yesterday\")");
}

// Exports that run at once (two tabs, or a second caller holding the token) each get a file of their own,
// whole, and none writes over another's.
TEST_F(HealthTest, ExportsAtOnceEachWriteAWholeFileOfTheirOwn) {
  auto& c = prepare();
  ASSERT_TRUE(controller.connect());
  std::vector<Order> orders;
  for (int i = 0; i < 200; ++i) orders.push_back(order("O" + std::to_string(i), "FILLED", 10, 100));
  c.stream.send(update::Orders{"A", orders});
  const std::string today = new_york_date(std::chrono::system_clock::now());
  // All 200 rows have to be recorded first, so that every export has the same full content to
  // write.
  ASSERT_TRUE(eventually([&] {
    auto r = controller.export_journal(today, "", false);
    return r && json::parse(*r)["rows"] == 200;
  }));
  constexpr int exports = 8;
  std::vector<json> answers(exports);
  {
    // Holds the threads back until all of them exist, so that the exports really overlap and
    // compete for the same name.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < exports; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        auto r = controller.export_journal(today, today, true);
        // Each thread writes only its own element of a vector sized beforehand, so no lock is
        // needed. A refusal is kept as a JSON string, which the is_object check below then prints.
        answers[i] = r ? json::parse(*r) : json(r.error().text);
      });
    }
    go.store(true);
    for (auto& t : threads) t.join();
  }
  std::set<std::string> paths;
  for (const json& j : answers) {
    ASSERT_TRUE(j.is_object()) << j;
    const std::string path = j["path"].get<std::string>();
    // The insert reports false when the path is already in the set, which means that two exports
    // were given the same file.
    EXPECT_TRUE(paths.insert(path).second) << "two exports wrote " << path;
    std::ifstream file(path, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, j["csv"].get<std::string>()) << path;
  }
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path() / "downloads")) {
    EXPECT_EQ(entry.path().extension(), ".csv") << "nothing half-written is left: " << entry.path();
    ++files;
  }
  // One file per saved export; the polling above must not have left any, and nothing temporary may
  // remain.
  EXPECT_EQ(files, static_cast<std::size_t>(exports));
}

// The wait is one second times two to the power of attempt - 1. Attempt 5 gives 16 s; attempt 6
// would give 32 s and is cut to the maximum of 30 s.
TEST(ReconnectDelay, DoublesFromOneSecondUpToTheMaximum) {
  const std::vector<std::int64_t> expected = {1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (int attempt = 1; attempt <= 7; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(reconnect_delay(attempt, 30s).count(), expected[attempt - 1]);
  }
  // Doubling 999 times would overflow any integer type, so the cap has to hold without computing
  // the full power.
  EXPECT_EQ(reconnect_delay(1000, 30s).count(), 30000);
}

// The id comes from the orderId field when the reply is JSON, whether number or string, and
// otherwise from the wording "Order 12 submitted". The number in a notice after it must not be
// picked up, and a reply without an id, or broken JSON, gives none.
TEST(ConfirmationOrderId, NamesTheBrokersOrder) {
  struct Case {
    const char* text;
    std::optional<std::string> id;
  } cases[] = {
      {R"({"orderId":1234,"updateOrderId":1234})", "1234"},
      {R"({"orderId":"abc-7"})", "abc-7"},
      {"Order 12 submitted", "12"},
      {"Order 12 submitted \u2014 TWS notice 404: held for a locate", "12"},
      {"Order placed", std::nullopt},
      {"{not json", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(confirmation_order_id(c.text), c.id);
  }
}

// The stamps are key press, sent, acknowledged and first fill, in that order. When the stream
// reports the order at 1005, before the reply at 1010, the acknowledgement is 1005; a fill at 1006
// is kept as the first fill although the reply had not yet named the order. The key press counts
// only when it lies shortly before the send: 995 is accepted for a send at 1000, while 10,001 ms
// earlier or 2000 is dropped.
TEST(OrderLatencyBook, StampsEachStageOnceWhicheverComesFirst) {
  struct Case {
    const char* name;
    bool report_first;  // the stream reports the order before the broker's reply
    bool fill_first;    // ... and its fill too
    std::optional<double> key_press;
    OrderStamps expected;
  } cases[] = {
      {"reply, then report, then fill", false, false, 995, {995, 1000, 1010, 1030}},
      {"report before the reply: the report is the acknowledgement", true, false, 995, {995, 1000, 1005, 1030}},
      {"filled before the reply", true, true, 995, {995, 1000, 1005, 1006}},
      {"a key press too long before the send is not this order's",
       false,
       false,
       1000 - 10'001,
       {std::nullopt, 1000, 1010, 1030}},
      {"a key press from the future is not believed", false, false, 2000, {std::nullopt, 1000, 1010, 1030}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderLatencyBook book;
    std::vector<OrderLatency> published;
    book.set_publisher([&](const OrderLatency& l) { published.push_back(l); });
    // The broker's id is not known yet, so the ticket returned here ties the later reply to this
    // send.
    const auto t = book.sent(c.key_press, 1000);
    Order placed = order("77", "PLACED");
    Order filled = order("77", "FILLED", 10, 5);
    // At this point the book cannot tell that order 77 is its own. It has to remember the report
    // until the reply names the id.
    if (c.report_first) book.reported("A", placed, 1005);
    if (c.fill_first) book.reported("A", filled, 1006);
    book.acknowledged(t, "A", std::string("77"), 1010);
    book.reported("A", placed, 1020);
    book.reported("A", filled, 1030);
    book.reported("A", filled, 1040);  // a later report changes nothing
    ASSERT_FALSE(published.empty());
    // The last publication must equal the final state of the book, so a listener needs no further
    // query.
    EXPECT_EQ(published.back().stamps, c.expected);
    EXPECT_EQ(published.back().order_id, "77");
    ASSERT_EQ(book.all().size(), 1u);
    EXPECT_EQ(book.all()[0].stamps, c.expected);
  }
}

// A report alone creates no entry, and a reply for a ticket already refused must not bring it
// back, even though order 9 has been reported as filled by then.
TEST(OrderLatencyBook, ARefusedOrderAndOtherOrdersLeaveNothing) {
  OrderLatencyBook book;
  int published = 0;
  book.set_publisher([&](const OrderLatency&) { ++published; });
  const auto t = book.sent(std::nullopt, 1000);
  book.refused(t);
  book.reported("A", order("9", "FILLED", 10, 5), 1010);  // somebody else's order
  book.acknowledged(t, "A", std::string("9"), 1020);      // the refused ticket is gone
  EXPECT_EQ(published, 0);
  EXPECT_TRUE(book.all().empty());
}

// Journal rows are sells of 5 and broker orders are buys of 10, so each text shows its source: a
// listed order is described from the broker's data, a missing one from the journal. Order 2 is
// unchanged and gives no line, 4 went from 2 filled to 4, 1 and 3 are no longer listed, and 5
// belongs to another account and is left out.
TEST(AwayChanges, OnlyWhatDiffersFromTheJournal) {
  auto row = [](std::string id, std::string status, std::optional<double> filled = std::nullopt) {
    JournalRow r;
    r.account_id = "A";
    r.order_id = id;
    r.order_chain_id = id;
    r.instrument = "AAPL";
    r.side = "SELL";
    r.quantity = 5;
    r.status = std::move(status);
    r.filled_quantity = filled;
    return r;
  };
  const std::vector<JournalRow> known = {row("1", "WORKING"), row("2", "FILLED", 5), row("3", "WORKING"),
                                         row("4", "WORKING", 2)};
  Order same = order("2", "FILLED", 5);
  Order partly = order("4", "WORKING", 4);
  Order other_account = order("5", "WORKING");
  other_account.account = "Z";
  const auto changes = away_changes("A", known, {same, partly, other_account});
  std::vector<std::string> texts;
  for (const auto& c : changes) texts.push_back(c.text);
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "AAPL BUY 10: WORKING 2 \u2192 WORKING 4",
                       "AAPL SELL 5: WORKING \u2192 no longer listed by the broker (filled or cancelled while away)",
                       "AAPL SELL 5: WORKING \u2192 no longer listed by the broker (filled or cancelled while away)",
                   }));
}

}  // namespace
}  // namespace ostrevan
