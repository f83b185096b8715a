#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "broker/outbound_pacer.hpp"

namespace ostrevan {
namespace {

using namespace std::chrono_literals;
using TimePoint = OutboundPacer::TimePoint;

// Expected times are written as offsets from this fixed instant, so they do not depend on when the
// tests run.
const TimePoint t0 = TimePoint(1000s);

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

// Records when each request left and what each failed request was told.
struct Log {
  std::vector<std::pair<int, TimePoint>> released;
  std::vector<std::pair<int, std::string>> failed;
  // The release callback stamps entries with this value, not with the time passed to the pacer, so
  // a test that checks times must move it before calling release_due().
  TimePoint now = t0;
};

// Both callbacks hold log by reference, so it must still exist whenever the pacer calls them.
// Without an order the request still takes a turn, but there is nothing for the view to list or a
// check to judge.
OutboundPacer::Request request(Log& log, int tag, OutboundLane lane = OutboundLane::other,
                               std::optional<QueuedOrder> order = std::nullopt) {
  OutboundPacer::Request r;
  r.lane = lane;
  r.order = std::move(order);
  r.release = [&log, tag] { log.released.emplace_back(tag, log.now); };
  r.fail = [&log, tag](const std::string& text) { log.failed.emplace_back(tag, text); };
  return r;
}

// Drives the pacer's own schedule with the fake clock until nothing waits.
void drain(OutboundPacer& pacer, Log& log) {
  auto next = pacer.release_due(log.now);
  // The guard ends the loop if the pacer keeps naming a next time without ever emptying its queue.
  for (int guard = 0; next && guard < 100000; ++guard) {
    log.now = *next;
    next = pacer.release_due(log.now);
  }
}

// The largest number of releases inside any half-open span of `window`.
std::size_t busiest_window(std::vector<TimePoint> times, std::chrono::nanoseconds window) {
  // The scan below needs ascending times, and window must be positive: that is what stops i at j,
  // where the difference is zero.
  std::sort(times.begin(), times.end());
  std::size_t best = 0;
  for (std::size_t i = 0, j = 0; j < times.size(); ++j) {
    while (times[j] - times[i] >= window) ++i;
    // Here i is the oldest release less than one window before j, so i to j all share a span.
    // Releases exactly one window apart do not count together: 0 s and 1 s give 1 for a window of
    // 1 s.
    best = std::max(best, j - i + 1);
  }
  return best;
}

TEST(OutboundPacer, BurstsLeaveAtTheRateAndNeverAboveItInAnySecond) {
  const struct {
    int burst;
    std::size_t at_once;
    std::chrono::seconds last_leaves_after;
  } cases[] = {{1, 1, 0s}, {50, 50, 0s}, {51, 50, 1s}, {200, 50, 3s}};
  for (const auto& c : cases) {
    SCOPED_TRACE("burst of " + std::to_string(c.burst));
    OutboundPacer pacer({50, 1s, 0});
    Log log;
    for (int i = 0; i < c.burst; ++i) pacer.submit(request(log, i), log.now);
    const auto at_once =
        std::count_if(log.released.begin(), log.released.end(), [](auto& r) { return r.second == t0; });
    EXPECT_EQ(static_cast<std::size_t>(at_once), c.at_once);
    EXPECT_EQ(pacer.view().queued, c.burst - c.at_once);
    drain(pacer, log);
    ASSERT_EQ(log.released.size(), static_cast<std::size_t>(c.burst));
    for (int i = 0; i < c.burst; ++i) EXPECT_EQ(log.released[i].first, i) << "FIFO";
    EXPECT_EQ(log.released.back().second - t0, c.last_leaves_after);
    std::vector<TimePoint> times;
    for (auto& r : log.released) times.push_back(r.second);
    EXPECT_LE(busiest_window(times, 1s), 50u);
    EXPECT_EQ(pacer.view().queued, 0u);
  }
}

TEST(OutboundPacer, ABurstCapSpreadsEachSecondOut) {
  // At most 9 may leave together and 45 per second, which makes five groups 200 ms apart: 0, 200,
  // 400, 600 and 800 ms. Index 44 is the last of the fifth group; index 45 must wait until the
  // first group is a second old.
  OutboundPacer pacer({45, 1s, 9});
  Log log;
  for (int i = 0; i < 100; ++i) pacer.submit(request(log, i), log.now);
  EXPECT_EQ(log.released.size(), 9u);
  drain(pacer, log);
  ASSERT_EQ(log.released.size(), 100u);
  std::vector<TimePoint> times;
  for (auto& r : log.released) times.push_back(r.second);
  EXPECT_LE(busiest_window(times, 1s), 45u);
  EXPECT_LE(busiest_window(times, 200ms), 9u);
  EXPECT_EQ(log.released[44].second - t0, 800ms) << "a second's worth in five parts";
  EXPECT_EQ(log.released[45].second - t0, 1s);
}

TEST(OutboundPacer, TheWindowSlidesWithEachRelease) {
  OutboundPacer pacer({50, 1s, 0});
  Log log;
  for (int i = 0; i < 30; ++i) pacer.submit(request(log, i), log.now);
  log.now = t0 + 500ms;
  for (int i = 30; i < 50; ++i) pacer.submit(request(log, i), log.now);
  // The window is full until the first thirty are a second old; then exactly thirty more may go.
  log.now = t0 + 600ms;
  for (int i = 50; i < 100; ++i) pacer.submit(request(log, i), log.now);
  EXPECT_EQ(log.released.size(), 50u);
  // One millisecond early nothing leaves, and the answer is the moment the oldest releases drop
  // out of the window.
  EXPECT_EQ(pacer.release_due(t0 + 999ms), std::optional<TimePoint>(t0 + 1s));
  log.now = t0 + 1s;
  // The thirty released now join the twenty from 500 ms, so the window is full again until those
  // twenty expire at 1500 ms.
  EXPECT_EQ(pacer.release_due(log.now), std::optional<TimePoint>(t0 + 1500ms));
  EXPECT_EQ(log.released.size(), 80u);
  log.now = t0 + 1500ms;
  EXPECT_EQ(pacer.release_due(log.now), std::nullopt);
  EXPECT_EQ(log.released.size(), 100u);
}

TEST(OutboundPacer, LanesAreServedInTheirOrderEachKeepingItsOwn) {
  OutboundPacer pacer({2, 1s, 0});
  Log log;
  for (int i = 0; i < 6; ++i) pacer.submit(request(log, i), log.now);    // 0,1 leave; 2..5 wait
  pacer.submit(request(log, 100, OutboundLane::trading), log.now);       // an order
  pacer.submit(request(log, 101, OutboundLane::trading), log.now);       // its cancel
  pacer.submit(request(log, 200, OutboundLane::continuation), log.now);  // a half-sent order's rest
  drain(pacer, log);
  std::vector<int> order;
  for (auto& r : log.released) order.push_back(r.first);
  EXPECT_EQ(order, (std::vector<int>{0, 1, 200, 100, 101, 2, 3, 4, 5}));
}

// A cancel or a close (carried out inside OutboundUrgentScope) waits behind nothing but the rest of an
// operation under way: not behind new orders waiting for their turn, nor behind look-ups, its own look-ups
// included.
TEST(OutboundPacer, CancelsAndClosesGoBeforeWaitingOrdersAndLookUps) {
  OutboundPacer pacer({1, 1s, 0});
  Log log;
  pacer.submit(request(log, 0), log.now);  // leaves at once
  pacer.take_turn(request(log, 1, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 1, {})),
                  std::make_shared<OutboundTurn>(), log.now);
  pacer.take_turn(request(log, 2, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 2, {})),
                  std::make_shared<OutboundTurn>(), log.now);
  pacer.submit(request(log, 3), log.now);  // a look-up
  {
    OutboundUrgentScope first;
    pacer.submit(request(log, 10, OutboundLane::trading), log.now);  // a cancel
    pacer.submit(request(log, 11), log.now);                         // a close's look-up
    pacer.submit(request(log, 12, OutboundLane::trading, queued("", "TSLA", OrderSide::buy, 50, {})),
                 log.now);                                                // the close
    pacer.submit(request(log, 20, OutboundLane::continuation), log.now);  // the rest of one under way
  }
  pacer.submit(request(log, 4, OutboundLane::trading, queued("", "MSFT", OrderSide::buy, 1, {})), log.now);  // outside
  EXPECT_EQ(pacer.view().orders.size(), 4u) << "the close is listed like any waiting order";
  drain(pacer, log);
  std::vector<int> order;
  for (auto& r : log.released) order.push_back(r.first);
  EXPECT_EQ(order, (std::vector<int>{0, 20, 10, 11, 12, 1, 2, 4, 3}));
}

// An order handed to the queue may carry a number the broker wants to grow (a TWS order id): orders leave in
// the order they were submitted, whatever their lanes, so a close submitted after an order waits for it. A
// cancel carries no such number and still goes first.
TEST(OutboundPacer, OrdersLeaveInTheOrderTheyWereSubmitted) {
  OutboundPacer pacer({1, 1s, 0});
  Log log;
  pacer.submit(request(log, 0), log.now);
  pacer.submit(request(log, 1, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 1, {})), log.now);  // id 7
  {
    OutboundUrgentScope first;
    pacer.submit(request(log, 2, OutboundLane::trading, queued("", "TSLA", OrderSide::buy, 50, {})), log.now);  // id 8
    pacer.submit(request(log, 3, OutboundLane::trading), log.now);  // a cancel
  }
  drain(pacer, log);
  std::vector<int> order;
  for (auto& r : log.released) order.push_back(r.first);
  EXPECT_EQ(order, (std::vector<int>{0, 3, 1, 2}));
}

// An order taken ahead waits for its turn without a thread: listed and cancellable as it waits, failed when
// the queue shuts down. When its turn comes the work that sends it is started (release), and the order that
// work submits inside the turn's scope leaves at once under the same id, wherever the others stand; the
// window counts it when it really leaves.
TEST(OutboundPacer, AnOrderTakenAheadLeavesInItsTurnsSlot) {
  auto pacer = std::make_shared<OutboundPacer>(PaceRule{1, 1s, 0});
  Log log;
  pacer->submit(request(log, 0), log.now);  // the window is full until t0 + 1s
  auto first = std::make_shared<OutboundTurn>();
  auto second = std::make_shared<OutboundTurn>();
  auto third = std::make_shared<OutboundTurn>();  // never comes
  const auto a = pacer->take_turn(request(log, 1, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 10, 187.5)),
                                  first, log.now);
  const auto b = pacer->take_turn(request(log, 2, OutboundLane::trading, queued("", "MSFT", OrderSide::sell, 5, {})),
                                  second, log.now);
  const auto c = pacer->take_turn(request(log, 3, OutboundLane::trading, queued("", "TSLA", OrderSide::buy, 7, 250)),
                                  third, log.now);
  pacer->submit(request(log, 4, OutboundLane::trading), log.now);
  EXPECT_EQ(first->id(), a);
  EXPECT_EQ(pacer->view(),
            (OutboundQueueView{4,
                               {queued(a, "AAPL", OrderSide::buy, 10, 187.5), queued(b, "MSFT", OrderSide::sell, 5, {}),
                                queued(c, "TSLA", OrderSide::buy, 7, 250)}}));
  EXPECT_TRUE(pacer->cancel(b));
  EXPECT_EQ(log.failed, (std::vector<std::pair<int, std::string>>{{2, outbound_cancelled_text}}));

  log.now = t0 + 1s;
  pacer->release_due(log.now);
  ASSERT_EQ(log.released.back(), std::make_pair(1, t0 + 1s)) << "its turn has come: the work that sends it starts";
  EXPECT_EQ(pacer->view().queued, 2u);

  // The work takes half a second (the shell's checks, a look-up) before the order is submitted.
  log.now = t0 + 1500ms;
  {
    OutboundTurnScope its_turn(pacer, first);
    EXPECT_EQ(
        pacer->submit(request(log, 100, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 10, 187.5)), log.now),
        a);
    EXPECT_EQ(log.released.back(), std::make_pair(100, t0 + 1500ms)) << "at once, in its turn's slot";
  }
  EXPECT_EQ(pacer->release_due(t0 + 2s), std::optional<TimePoint>(t0 + 2500ms))
      << "the slot counts from when the order left";
  pacer->shut_down();
  EXPECT_EQ(log.failed, (std::vector<std::pair<int, std::string>>{
                            {2, outbound_cancelled_text}, {3, outbound_closed_text}, {4, outbound_closed_text}}));
}

// The shell may refuse the order once its turn has come: the scope ends without it and the slot is given
// back, so the next request leaves at once instead of a window later. Meanwhile every other request of that
// work (a look-up) belongs to the operation under way and goes before the waiting ones.
TEST(OutboundPacer, ATurnWhoseOrderNeverComesGivesItsSlotBack) {
  auto pacer = std::make_shared<OutboundPacer>(PaceRule{1, 1s, 0});
  Log log;
  auto turn = std::make_shared<OutboundTurn>();
  pacer->take_turn(request(log, 1, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 10, {})), turn, log.now);
  ASSERT_EQ(log.released.size(), 1u) << "nothing waited: its turn came at once";
  pacer->submit(request(log, 2, OutboundLane::trading), log.now);
  pacer->submit(request(log, 3), log.now);
  log.now = t0 + 10ms;
  {
    OutboundTurnScope its_turn(pacer, turn);
    pacer->submit(request(log, 50), log.now);  // the order's look-up
    EXPECT_EQ(log.released.size(), 1u) << "the slot is held for the order";
  }
  drain(*pacer, log);
  EXPECT_EQ(log.released,
            (std::vector<std::pair<int, TimePoint>>{{1, t0}, {50, t0 + 10ms}, {2, t0 + 1010ms}, {3, t0 + 2010ms}}));
  EXPECT_TRUE(log.failed.empty());
}

// An order whose turn's slot cannot be used when it comes (the window filled meanwhile with the rest of an
// operation under way) waits, listed under its turn's id, behind that rest and behind any order submitted
// before it; another queue's turn says nothing to this one.
TEST(OutboundPacer, AnOrderTakenAheadWaitsOnlyBehindWhatIsUnderWay) {
  Log log;  // outlives the queues, which tell what still waits as they end
  auto pacer = std::make_shared<OutboundPacer>(PaceRule{1, 1s, 0});
  auto other = std::make_shared<OutboundPacer>(PaceRule{1, 1s, 0});
  auto turn = std::make_shared<OutboundTurn>();
  const auto id = pacer->take_turn(request(log, 1, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 10, {})),
                                   turn, log.now);
  pacer->submit(request(log, 2, OutboundLane::continuation), log.now);
  pacer->submit(request(log, 3, OutboundLane::trading, queued("", "MSFT", OrderSide::buy, 1, {})), log.now);
  {
    OutboundTurnScope its_turn(pacer, turn);
    other->submit(request(log, 40, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 1, {})), log.now);
    other->submit(request(log, 41, OutboundLane::trading), log.now);
    EXPECT_EQ(other->view().queued, 1u) << "another queue treats the thread's requests as any others";
    pacer->submit(request(log, 100, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 10, {})), log.now);
  }
  EXPECT_EQ(pacer->view(),
            (OutboundQueueView{
                3, {queued(id, "AAPL", OrderSide::buy, 10, {}), queued("q2", "MSFT", OrderSide::buy, 1, {})}}));
  drain(*pacer, log);
  std::vector<int> order;
  for (auto& r : log.released) order.push_back(r.first);
  EXPECT_EQ(order, (std::vector<int>{1, 40, 2, 3, 100})) << "the order submitted before it goes first";
}

TEST(OutboundPacer, AWaitingOrderCanBeCancelledUntilItLeaves) {
  OutboundPacer pacer({1, 1s, 0});
  Log log;
  EXPECT_EQ(
      pacer.submit(request(log, 0, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 100, 187.5)), log.now),
      "q1");
  const auto second =
      pacer.submit(request(log, 1, OutboundLane::trading, queued("", "MSFT", OrderSide::sell, 5, {})), log.now);
  const auto third =
      pacer.submit(request(log, 2, OutboundLane::trading, queued("", "TSLA", OrderSide::buy, 7, 250)), log.now);
  EXPECT_EQ(pacer.view(),
            (OutboundQueueView{
                2, {queued(second, "MSFT", OrderSide::sell, 5, {}), queued(third, "TSLA", OrderSide::buy, 7, 250)}}));

  EXPECT_FALSE(pacer.cancel("q1")) << "already left";
  EXPECT_FALSE(pacer.cancel("q99"));
  EXPECT_TRUE(pacer.cancel(second));
  EXPECT_FALSE(pacer.cancel(second)) << "only once";
  EXPECT_EQ(log.failed, (std::vector<std::pair<int, std::string>>{{1, outbound_cancelled_text}}));
  EXPECT_EQ(pacer.view(), (OutboundQueueView{1, {queued(third, "TSLA", OrderSide::buy, 7, 250)}}));

  drain(pacer, log);
  ASSERT_EQ(log.released.size(), 2u);
  EXPECT_EQ(log.released[1], std::make_pair(2, t0 + 1s)) << "the cancelled order gave its turn to the next";
  EXPECT_FALSE(pacer.cancel(third));
}

// An order that waited is asked again as it leaves (the check its submitting thread stated): a refusal fails
// it there, sends nothing and leaves its turn to the next. One that leaves at once is not asked again.
TEST(OutboundPacer, AWaitingOrderIsCheckedAgainAsItLeaves) {
  OutboundPacer pacer({1, 1s, 0});
  Log log;
  int asked = 0;
  std::optional<std::string> verdict = "Order refused: the day's loss limit was reached meanwhile";
  {
    OutboundCheckScope scope([&]() -> std::optional<std::string> {
      ++asked;
      return verdict;
    });
    pacer.submit(request(log, 0, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 100, 187.5)), log.now);
    pacer.submit(request(log, 1, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 50, 187.5)), log.now);
    pacer.submit(request(log, 2, OutboundLane::trading), log.now);  // no order: nothing to judge
  }
  // Outside the scope: no check comes with it.
  pacer.submit(request(log, 3, OutboundLane::trading, queued("", "MSFT", OrderSide::buy, 5, {})), log.now);
  EXPECT_EQ(asked, 0) << "the first left at once";

  drain(pacer, log);
  EXPECT_EQ(asked, 1);
  EXPECT_EQ(log.failed, (std::vector<std::pair<int, std::string>>{{1, *verdict}}));
  EXPECT_EQ(log.released, (std::vector<std::pair<int, TimePoint>>{{0, t0}, {2, t0 + 1s}, {3, t0 + 2s}}))
      << "the refused order used no turn";
}

TEST(OutboundPacer, ShutDownFailsEveryWaiterAndEverythingAfter) {
  OutboundPacer pacer({1, 1s, 0});
  Log log;
  pacer.submit(request(log, 0), log.now);
  pacer.submit(request(log, 1), log.now);
  pacer.submit(request(log, 2, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 1, {})), log.now);
  pacer.shut_down();
  pacer.shut_down("a second reason is ignored");
  pacer.submit(request(log, 3), log.now);
  EXPECT_EQ(log.released.size(), 1u);
  EXPECT_EQ(log.failed, (std::vector<std::pair<int, std::string>>{
                            {2, outbound_closed_text}, {1, outbound_closed_text}, {3, outbound_closed_text}}));
  EXPECT_EQ(pacer.view().queued, 0u);
  EXPECT_EQ(pacer.release_due(log.now + 10s), std::nullopt);
}

TEST(OutboundPacer, TheObserverSeesEveryChangeOfTheWaitingSet) {
  OutboundPacer pacer({1, 1s, 0});
  Log log;
  std::vector<std::size_t> counts;
  pacer.set_observer([&](const OutboundQueueView& v) { counts.push_back(v.queued); });
  pacer.submit(request(log, 0), log.now);  // leaves at once: no change of the waiting set
  pacer.submit(request(log, 1), log.now);
  const auto id =
      pacer.submit(request(log, 2, OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 1, {})), log.now);
  pacer.submit(request(log, 3), log.now);
  pacer.cancel(id);
  pacer.release_due(t0 + 1s);
  pacer.shut_down();
  EXPECT_EQ(counts, (std::vector<std::size_t>{1, 2, 3, 2, 1, 0}));

  // A late observer learns what waits at once.
  OutboundPacer other({1, 1s, 0});
  other.submit(request(log, 4), log.now);
  other.submit(request(log, 5), log.now);
  std::vector<std::size_t> late;
  other.set_observer([&](const OutboundQueueView& v) { late.push_back(v.queued); });
  EXPECT_EQ(late, (std::vector<std::size_t>{1}));
}

TEST(OutboundPacer, RulesForARate) {
  // From one per second upwards the rate is rounded down and the window stays 1 s, so 2.5 allows
  // 2. Below that the limit is 1 and the window grows to 1/rate: 0.25 gives 4 s.
  const struct {
    double rate;
    std::size_t limit;
    std::chrono::nanoseconds window;
  } cases[] = {{5, 5, 1s}, {50, 50, 1s}, {2.5, 2, 1s}, {1, 1, 1s}, {0.5, 1, 2s}, {0.25, 1, 4s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rate);
    const PaceRule r = pace_rule_for_rate(c.rate);
    EXPECT_EQ(r.limit, c.limit);
    EXPECT_EQ(r.window, c.window);
  }
}

TEST(OutboundPacer, AWaiterBlocksUntilItsOrderIsCancelledOrTheConnectionCloses) {
  for (const bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "closed");
    // One request per hour: the second waits for as long as the test lasts.
    OutboundPacer pacer({1, std::chrono::hours(1), 0});
    pacer.start();
    EXPECT_EQ(pacer.wait_turn(OutboundLane::trading), std::nullopt) << "the first leaves at once";
    auto waiter = std::async(std::launch::async, [&] {
      return pacer.wait_turn(OutboundLane::trading, queued("", "AAPL", OrderSide::buy, 1, {}));
    });
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (pacer.view().orders.empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(pacer.view().orders.size(), 1u);
    if (cancel) {
      EXPECT_TRUE(pacer.cancel(pacer.view().orders[0].id));
    } else {
      pacer.shut_down();
    }
    ASSERT_EQ(waiter.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), std::optional<std::string>(cancel ? outbound_cancelled_text : outbound_closed_text));
  }
}

}  // namespace
}  // namespace ostrevan
