// The working-orders ledger: what working and in-flight orders cover of a position, as reports, answers and
// fills come and go, and how an order splits into the part that reduces and the part that opens.

#include <gtest/gtest.h>

#include "session/working_orders.hpp"

namespace ostrevan {
namespace {

// The filled and remaining quantities are set together or not at all: 100 with 40 filled leaves 60
// remaining, while an order without a fill reports neither. The account is fixed to A, so a test
// about another account must overwrite it.
Order reported(std::string id, std::string side, double quantity, std::string status,
               std::optional<double> filled = std::nullopt, std::string symbol = "AAPL") {
  Order o;
  o.orderChainId = std::move(id);
  o.account = "A";
  o.instrument = std::move(symbol);
  o.side = std::move(side);
  o.quantity = quantity;
  o.status = std::move(status);
  if (filled) {
    o.filledQuantity = filled;
    o.remainingQuantity = quantity - *filled;
  }
  return o;
}

// Without a contract id this reference can be matched by symbol only.
const ContractRef aapl{"AAPL", std::nullopt};

Position held(double quantity) {
  Position p;
  p.symbol = "AAPL";
  p.quantity = quantity;
  return p;
}

// GoogleTest builds a new fixture for each test, so each one starts with an empty ledger. Rows
// within one test share it.
class WorkingOrdersTest : public ::testing::Test {
 protected:
  WorkingOrders orders;
};

// One table of histories: what is left counted on the SELL side of AAPL after each.
TEST_F(WorkingOrdersTest, CoverFollowsReportsAnswersAndFills) {
  struct Step {
    enum Kind { report, send, accept, refuse, full_list, reconnect, positions, refetched } kind;
    Order order{};
    double quantity = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    double cover;
    std::vector<std::string> ids;
    std::size_t in_flight;
    std::vector<std::string> filled{};
  };
  const Case cases[] = {
      {"a working close counts whole", {{Step::report, reported("C-7", "SELL", 100, "WORKING")}}, 100, {"C-7"}, 0},
      {"a partial fill counts what remains, and the fill until the position moves by it",
       {{Step::report, reported("C-7", "SELL", 100, "WORKING")},
        {Step::report, reported("C-7", "SELL", 100, "WORKING", 40)}},
       100,
       {"C-7"},
       0,
       {"C-7"}},
      {"... then the position moves",
       {{Step::report, reported("C-7", "SELL", 100, "WORKING")},
        {Step::report, reported("C-7", "SELL", 100, "WORKING", 40)},
        {Step::positions, {}, 60}},
       60,
       {"C-7"},
       0},
      {"a cancel releases",
       {{Step::report, reported("C-7", "SELL", 100, "WORKING")},
        {Step::report, reported("C-7", "SELL", 100, "CANCELLED")}},
       0,
       {},
       0},
      {"a fill releases once the position moves by it",
       {{Step::report, reported("C-7", "SELL", 100, "WORKING")},
        {Step::report, reported("C-7", "SELL", 100, "FILLED", 100)},
        {Step::positions, {}, 0}},
       0,
       {},
       0},
      {"the other side does not count", {{Step::report, reported("C-8", "BUY", 100, "WORKING")}}, 0, {}, 0},
      {"another symbol does not count",
       {{Step::report, reported("C-8", "SELL", 100, "WORKING", std::nullopt, "MSFT")}},
       0,
       {},
       0},
      {"an order sent counts before its report", {{Step::send, {}, 100}}, 100, {}, 1},
      {"a rejected place releases", {{Step::send, {}, 100}, {Step::refuse}}, 0, {}, 0},
      {"its report takes its place: never counted twice",
       {{Step::send, {}, 100}, {Step::accept}, {Step::report, reported("C-9", "SELL", 100, "WORKING")}},
       100,
       {"C-9"},
       0},
      {"a report that comes before the answer",
       {{Step::send, {}, 100}, {Step::report, reported("C-9", "SELL", 100, "PENDING")}, {Step::accept}},
       100,
       {"C-9"},
       0},
      {"a report of another size is another order",
       {{Step::send, {}, 100}, {Step::report, reported("C-9", "SELL", 50, "WORKING")}},
       150,
       {"C-9"},
       1},
      {"accepted, report lagging: counted however long it takes", {{Step::send, {}, 100}, {Step::accept}}, 100, {}, 1},
      {"accepted, then a complete list without it: no longer open",
       {{Step::send, {}, 100}, {Step::accept}, {Step::full_list}},
       0,
       {},
       0},
      {"accepted, then a complete list that reports it",
       {{Step::send, {}, 100}, {Step::accept}, {Step::full_list, reported("C-9", "SELL", 100, "WORKING")}},
       100,
       {"C-9"},
       0},
      {"accepted, reported under another size, then a complete list: the report counts, once",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::report, reported("C-9", "SELL", 50, "WORKING")},
        {Step::full_list, reported("C-9", "SELL", 50, "WORKING")}},
       50,
       {"C-9"},
       0},
      {"not answered yet: a complete list may predate it", {{Step::send, {}, 100}, {Step::full_list}}, 100, {}, 1},
      {"accepted, then the connection ends", {{Step::send, {}, 100}, {Step::accept}, {Step::reconnect}}, 0, {}, 0},
      {"orders listed oldest first",
       {{Step::report, reported("C-2", "SELL", 10, "WORKING")}, {Step::report, reported("C-1", "SELL", 20, "WORKING")}},
       30,
       {"C-2", "C-1"},
       0},
      {"a DXtrade order: signed size, side from the sign",
       {{Step::report,
         [] {
           Order o = reported("C-5", "", -30, "WORKING");
           o.side.reset();
           return o;
         }()}},
       30,
       {"C-5"},
       0},
      // The broker reports a fill on the order before the position moves (AAPL +100 when each case begins):
      // a close judged in between must not close the position again, however long the position takes.
      {"a close sent here, reported filled: counts until the positions show it",
       {{Step::send, {}, 100}, {Step::accept}, {Step::report, reported("C-9", "SELL", 100, "FILLED", 100)}},
       100,
       {},
       0,
       {"C-9"}},
      {"... then the position moves by it",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::report, reported("C-9", "SELL", 100, "FILLED", 100)},
        {Step::positions, {}, 0}},
       0,
       {},
       0},
      {"... a positions list that has not moved yet absorbs nothing",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::report, reported("C-9", "SELL", 100, "FILLED", 100)},
        {Step::positions, {}, 100}},
       100,
       {},
       0,
       {"C-9"}},
      {"... a move part of the way absorbs that part",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::report, reported("C-9", "SELL", 100, "FILLED", 100)},
        {Step::positions, {}, 70}},
       70,
       {},
       0,
       {"C-9"}},
      {"... a move the other way absorbs nothing",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::report, reported("C-9", "SELL", 100, "FILLED", 100)},
        {Step::positions, {}, 150}},
       100,
       {},
       0,
       {"C-9"}},
      {"partly filled: the rest works, the fill waits for the positions",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::report, reported("C-9", "SELL", 100, "WORKING")},
        {Step::report, reported("C-9", "SELL", 100, "WORKING", 40)}},
       100,
       {"C-9"},
       0,
       {"C-9"}},
      {"partly filled, then the positions, then the same report again: counted once",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::report, reported("C-9", "SELL", 100, "WORKING", 40)},
        {Step::positions, {}, 60},
        {Step::report, reported("C-9", "SELL", 100, "WORKING", 40)}},
       60,
       {"C-9"},
       0},
      {"a working order not sent here that fills counts too",
       {{Step::report, reported("C-7", "SELL", 30, "WORKING", 0)},
        {Step::report, reported("C-7", "SELL", 30, "FILLED", 30)}},
       30,
       {},
       0,
       {"C-7"}},
      {"an order first seen filled (a connection's snapshot): its fill is in the positions already",
       {{Step::report, reported("C-7", "SELL", 30, "FILLED", 30)}},
       0,
       {},
       0},
      // A refresh fetches the positions before the open orders: a fill seen only in its orders may be newer.
      {"a fill seen in a complete list counts: the positions fetched before it may not show it",
       {{Step::send, {}, 100}, {Step::accept}, {Step::full_list, reported("C-9", "SELL", 100, "FILLED", 100)}},
       100,
       {},
       0,
       {"C-9"}},
      {"... until positions fetched after it was reported",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::full_list, reported("C-9", "SELL", 100, "FILLED", 100)},
        {Step::refetched, {}, 100}},
       0,
       {},
       0},
      {"positions fetched before a fill was reported still miss it",
       {{Step::send, {}, 100},
        {Step::accept},
        {Step::refetched, {}, 100},
        {Step::report, reported("C-9", "SELL", 100, "FILLED", 100)}},
       100,
       {},
       0,
       {"C-9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    orders.clear();
    orders.positions_arrived("A", {held(100)});
    std::optional<WorkingOrders::Ticket> ticket;
    for (const auto& step : c.steps) {
      switch (step.kind) {
        case Step::positions: orders.positions_arrived("A", {held(step.quantity)}); break;
        case Step::refetched: orders.positions_arrived("A", {held(step.quantity)}, orders.mark()); break;
        case Step::report: orders.apply_orders("A", {step.order}); break;
        case Step::send: ticket = orders.begin_send("A", aapl, "SELL", step.quantity); break;
        case Step::accept: orders.answered(*ticket, true); break;
        case Step::refuse: orders.answered(*ticket, false); break;
        case Step::full_list:
          orders.apply_orders("A", step.order.orderChainId ? std::vector<Order>{step.order} : std::vector<Order>{},
                              true);
          break;
        case Step::reconnect: orders.clear(); break;
      }
    }
    const WorkingCover cover = orders.cover("A", aapl, "SELL");
    EXPECT_EQ(cover.quantity, c.cover);
    EXPECT_EQ(cover.order_ids, c.ids);
    EXPECT_EQ(cover.in_flight, c.in_flight);
    EXPECT_EQ(cover.filled_ids, c.filled);
    EXPECT_EQ(orders.cover("B", aapl, "SELL").quantity, 0) << "another account";
  }
}

// A refresh's list is every open order of the account: one it leaves out stopped working unseen (a report
// that never came would otherwise hold the position closed until the next connection).
TEST_F(WorkingOrdersTest, ACompleteListDropsWhatItLeavesOut) {
  orders.apply_orders("A", {reported("C-7", "SELL", 100, "WORKING"), reported("C-8", "SELL", 10, "WORKING")});
  Order other = reported("C-9", "SELL", 5, "WORKING");
  other.account = "B";
  orders.apply_orders("B", {other});
  orders.apply_orders("A", {reported("C-8", "SELL", 10, "WORKING")});
  EXPECT_EQ(orders.cover("A", aapl, "SELL").quantity, 110) << "an update is not the whole list";
  orders.apply_orders("A", {reported("C-8", "SELL", 10, "WORKING")}, true);
  EXPECT_EQ(orders.cover("A", aapl, "SELL").order_ids, std::vector<std::string>{"C-8"});
  EXPECT_EQ(orders.cover("B", aapl, "SELL").quantity, 5) << "another account's orders stay";
}

// A list fetched before an order was accepted may lack it only for being older: that order stays counted.
TEST_F(WorkingOrdersTest, AListOlderThanAnAcceptanceKeepsTheOrder) {
  const auto early = orders.begin_send("A", aapl, "SELL", 100);
  orders.answered(early, true);
  const auto fetched_after = orders.mark();
  const auto late = orders.begin_send("A", aapl, "SELL", 40);
  orders.answered(late, true);
  orders.apply_orders("A", {}, true, fetched_after);
  const WorkingCover cover = orders.cover("A", aapl, "SELL");
  EXPECT_EQ(cover.quantity, 40);
  EXPECT_EQ(cover.in_flight, 1u);
}

TEST_F(WorkingOrdersTest, ContractsOfOneSymbolAreKeptApartWhereTheirIdsAreKnown) {
  const ContractRef stock{"AAPL", "265598"};
  const ContractRef option{"AAPL", "OPT-1"};
  const auto t = orders.begin_send("A", option, "SELL", 3);
  EXPECT_EQ(orders.cover("A", stock, "SELL").quantity, 0);
  EXPECT_EQ(orders.cover("A", option, "SELL").quantity, 3);
  EXPECT_EQ(orders.cover("A", option, "SELL", t).quantity, 0) << "an order asking about itself";

  // Its report names the symbol only; it keeps the contract it was sent for.
  orders.apply_orders("A", {reported("7", "SELL", 3, "WORKING")});
  EXPECT_EQ(orders.cover("A", stock, "SELL").quantity, 0);
  EXPECT_EQ(orders.cover("A", option, "SELL").quantity, 3);

  // An order the shell did not send is known by symbol alone: it counts against both.
  orders.apply_orders("A", {reported("8", "SELL", 5, "WORKING")});
  EXPECT_EQ(orders.cover("A", stock, "SELL").quantity, 5);
  EXPECT_EQ(orders.cover("A", option, "SELL").quantity, 8);

  // One that names its contract (a TWS order entered by hand, or after a reconnect) counts against that one.
  auto own = reported("9", "SELL", 100, "WORKING");
  own.instrumentId = "265598";
  orders.apply_orders("A", {own});
  EXPECT_EQ(orders.cover("A", stock, "SELL").quantity, 105);
  EXPECT_EQ(orders.cover("A", option, "SELL").quantity, 8);

  // A report naming another contract is not the report of an order sent for this one.
  const auto sent = orders.begin_send("A", option, "SELL", 2);
  auto stock_order = reported("10", "SELL", 2, "WORKING");
  stock_order.instrumentId = "265598";
  orders.apply_orders("A", {stock_order});
  EXPECT_EQ(orders.cover("A", option, "SELL").in_flight, 1u);
  EXPECT_EQ(orders.cover("A", option, "SELL", sent).quantity, 8);
}

// Fills of one contract, some reported with its id and some without (a platform's order reports name the
// symbol only), are absorbed by one move once: a move spent on both would let a close sell shares twice.
TEST_F(WorkingOrdersTest, OneMoveIsSpentOnceWhicheverFillsNameTheContract) {
  const ContractRef c{"AAPL", "123"};
  Position p80 = held(80);
  p80.positionKey = PositionKey{};
  p80.positionKey->instrumentId = "123";
  Position p20 = p80;
  p20.quantity = 20;
  orders.positions_arrived("A", {p80});
  // A limit SELL 20 first reported with nothing filled; a market SELL 60 first reported already filled.
  orders.answered(orders.begin_send("A", c, "SELL", 20), true);
  orders.apply_orders("A", {reported("L", "SELL", 20, "WORKING", 0)});
  orders.answered(orders.begin_send("A", c, "SELL", 60), true);
  orders.apply_orders("A", {reported("M", "SELL", 60, "FILLED", 60)});
  orders.apply_orders("A", {reported("L", "SELL", 20, "FILLED", 20)});
  // The positions show the market order's 60 only: the limit's 20 still counts.
  orders.positions_arrived("A", {p20});
  EXPECT_EQ(orders.cover("A", c, "SELL").quantity, 20);
  EXPECT_EQ(orders.cover("A", aapl, "SELL").quantity, 20);
}

TEST(SplitReducing, OnlyWhatThePositionLessWorkingClosesCovers) {
  struct Case {
    double position;
    const char* side;
    double quantity, cover;
    ReducingSplit split;
  };
  const Case cases[] = {
      {100, "SELL", 40, 0, {40, 0}},     {100, "SELL", 100, 0, {100, 0}},
      {100, "SELL", 150, 0, {100, 50}},                                 // turns the position round
      {100, "SELL", 150, 30, {70, 80}},                                 // round, with a close already working
      {100, "SELL", 100, 100, {0, 100}},                                // a second close: all of it would open a short
      {100, "SELL", 50, 130, {0, 50}},   {100, "BUY", 50, 0, {0, 50}},  // adds to the position
      {-100, "BUY", 60, 50, {50, 10}},   {-100, "SELL", 10, 0, {0, 10}},
      {0, "SELL", 10, 0, {0, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.position) + " " + c.side + " " + std::to_string(c.quantity) + " cover " +
                 std::to_string(c.cover));
    const ReducingSplit split = split_reducing(c.position, c.side, c.quantity, c.cover);
    EXPECT_EQ(split.reducing, c.split.reducing);
    EXPECT_EQ(split.opening, c.split.opening);
  }
}

TEST(AlreadyClosingText, NamesTheOrders) {
  EXPECT_EQ(already_closing_text(100, "AAPL", WorkingCover{100, {"C-7"}, 0}),
            "Already closing 100 AAPL: order C-7 is working");
  EXPECT_EQ(already_closing_text(1500, "AAPL", WorkingCover{1500, {"C-7", "C-8"}, 0}),
            "Already closing 1,500 AAPL: orders C-7, C-8 are working");
  EXPECT_EQ(already_closing_text(100, "AAPL", WorkingCover{100, {}, 1}),
            "Already closing 100 AAPL: an order sent is not reported yet");
  EXPECT_EQ(already_closing_text(100, "AAPL", WorkingCover{120, {"C-7"}, 2}),
            "Already closing 100 AAPL: order C-7 is working, and 2 orders sent are not reported yet");
  EXPECT_EQ(already_closing_text(80, "AAPL", WorkingCover{80, {}, 0, {"C-9"}}),
            "Already closing 80 AAPL: order C-9 filled and the position is not updated yet (connect again if the "
            "positions already show it)");
}

}  // namespace
}  // namespace ostrevan
