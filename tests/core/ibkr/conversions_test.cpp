/*
 * Feeds hand-built TWS messages to the conversion functions and to OrderBook, and compares the
 * resulting accounts, positions, orders, metrics and instruments field by field, with no
 * connection to TWS. The conversion cases are one call in, one value out. The OrderBook cases
 * replay a sequence of messages into one book, because an order's state there depends on what came
 * before. The builders open_order, status_of and execution share client id 2001 and matching ids,
 * so that their messages meet in one record. That record is keyed "client:order", or by the
 * permanent id when the order id is not positive.
 */
#include "ibkr/conversions.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "ibkr/fetch.hpp"
#include "ibkr/order_book.hpp"

namespace ostrevan::ibkr {
namespace {

// A list collected while the subscription is open may hold a contract twice (a fill pushed before the end
// marker): the later report is the contract's size, never a second row, and a size of 0 drops it.
TEST(PositionsFor, ALaterReportOfAContractReplacesTheEarlier) {
  // Symbol and average cost are the same in each report, so only account, contract id and size can
  // tell the rows apart. The option shares the stock's symbol on purpose: merging by symbol would
  // mix the two.
  auto report = [](std::string account, std::int32_t con_id, std::string sec_type, double size) {
    tws::PositionMessage m;
    m.account = std::move(account);
    m.contract.con_id = con_id;
    m.contract.symbol = "AAPL";
    m.contract.sec_type = std::move(sec_type);
    m.position = size;
    m.avg_cost = 187;
    return m;
  };
  // For DU1 the stock goes 100, then 40, and the option goes 3, then 0. The stock is left at 40,
  // the option is dropped, and DU2's 7 shares of the same contract must not leak into DU1's list.
  const std::vector<tws::PositionMessage> reports = {report("DU1", 265598, "STK", 100), report("DU1", 555001, "OPT", 3),
                                                     report("DU2", 265598, "STK", 7), report("DU1", 265598, "STK", 40),
                                                     report("DU1", 555001, "OPT", 0)};
  const auto positions = positions_for(reports, "DU1");
  // Has to stop the test on failure, since the next line indexes the first element.
  ASSERT_EQ(positions.size(), 1u);
  EXPECT_EQ(positions[0].quantity, 40);
}

// The prefix test is case-sensitive and needs both letters: "DU111" is a paper account, "du111"
// and "Du111" are not. An empty code is accepted too and gives a non-paper account with empty ids.
TEST(AccountFromCode, PaperOnlyForCapitalDU) {
  struct Case {
    const char* code;
    bool paper;
  } cases[] = {{"DU111", true}, {"U222", false}, {"du111", false}, {"Du111", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Account a = account_from_code(c.code);
    EXPECT_EQ(a.id, c.code);
    EXPECT_EQ(a.accountCode, c.code);
    EXPECT_EQ(a.paperMoney, c.paper);
    EXPECT_EQ(a.currency, "USD");
    // The code alone says nothing about cash or margin, so the field stays absent instead of
    // holding a guess.
    EXPECT_FALSE(a.cashType.has_value());
  }
}

TEST(PositionFromReport, ShortPosition) {
  tws::PositionMessage r;
  r.account = "DU111";
  r.contract.con_id = 76792991;
  r.contract.symbol = "TSLA";
  r.position = -100;
  r.avg_cost = 12.5;
  const Position p = position_from_report(r);
  // Account and contract id together make the uid, so the same contract held in two accounts gives
  // two different uids.
  EXPECT_EQ(p.uid, "DU111-76792991");
  EXPECT_EQ(p.accountId, "DU111");
  // Keyed by the contract: a stock and its option are two positions of one symbol.
  EXPECT_EQ(p.positionKey, (PositionKey{"76792991", "76792991"}));
  EXPECT_EQ(p.symbol, "TSLA");
  EXPECT_EQ(p.quantity, -100);
  // The cost is a positive total even for a short position: 100 * 12.5 = 1250, while the quantity
  // keeps its sign at -100. The cost basis stays the per-share 12.5.
  EXPECT_EQ(p.cost, 1250);
  EXPECT_EQ(p.costBasis, 12.5);
  EXPECT_FALSE(p.openCost.has_value());
}

// These strings are what the rest of the program sees, so a changed spelling is a change of
// interface. Each loop prints the input on failure, because all rows share one expectation line.
TEST(OrderTables, TypeTifStatus) {
  const std::pair<const char*, const char*> types[] = {
      {"MKT", "MARKET"}, {"LMT", "LIMIT"}, {"STP", "STOP"}, {"STP LMT", "STOP_LIMIT"}, {"TRAIL", "TRAIL"}};
  for (const auto& [in, out] : types) EXPECT_EQ(map_order_type(in), out) << in;
  // GTC, IOC and GTD pass through. The other values listed fall back to DAY, so a FOK order is
  // shown as DAY and the original value cannot be recovered from the result.
  const std::pair<const char*, const char*> tifs[] = {{"GTC", "GTC"}, {"IOC", "IOC"}, {"GTD", "GTD"}, {"DAY", "DAY"},
                                                      {"FOK", "DAY"}, {"OPG", "DAY"}, {"DTC", "DAY"}, {"AUC", "DAY"}};
  for (const auto& [in, out] : tifs) EXPECT_EQ(map_tif(in), out) << in;
  // A status without a name of its own comes out in upper case, as PendingCancel does. The
  // upper-casing must work on UTF-8 text and not on single bytes: the sharp s grows to "SS" and
  // the accented letters change too. The literal for the sharp s is split before the "e" because a
  // hex escape takes in every hex digit that follows, and "e" is one.
  const std::pair<const char*, const char*> statuses[] = {{"ApiPending", "PENDING"},
                                                          {"PendingSubmit", "PENDING"},
                                                          {"PreSubmitted", "PENDING"},
                                                          {"Submitted", "WORKING"},
                                                          {"Filled", "FILLED"},
                                                          {"Cancelled", "CANCELLED"},
                                                          {"ApiCancelled", "CANCELLED"},
                                                          {"Inactive", "REJECTED"},
                                                          {"PendingCancel", "PENDINGCANCEL"},
                                                          {"filled", "FILLED"},
                                                          {"stra\xC3\x9F"
                                                           "e",
                                                           "STRASSE"},
                                                          {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"}};
  for (const auto& [in, out] : statuses) EXPECT_EQ(map_order_status(in), out) << in;
}

// An unknown type is not an error: it is wrapped as Other("...") with its code in quotes, so the
// reader still sees what TWS sent.
TEST(SecurityTypeName, KnownAndOther) {
  EXPECT_EQ(security_type_name("STK"), "Stock");
  EXPECT_EQ(security_type_name("CASH"), "ForexPair");
  EXPECT_EQ(security_type_name("FUND"), "MutualFund");
  EXPECT_EQ(security_type_name("XYZ"), "Other(\"XYZ\")");
}

// The base order of the tests below: client 2001 sells 100 AAPL short at a limit of 150.25, status
// Submitted. The contract id is left unset, which the test for an absent instrumentId relies on.
// Changing a default here changes the expected values in many tests.
tws::OpenOrderMessage open_order(std::int32_t id, std::int64_t perm, const std::string& type = "LMT",
                                 const std::string& tif = "DAY") {
  tws::OpenOrderMessage o;
  o.order_id = id;
  o.perm_id = perm;
  o.contract.symbol = "AAPL";
  o.action = "SSHORT";
  o.total_quantity = 100;
  o.order_type = type;
  o.lmt_price = 150.25;
  o.tif = tif;
  o.account = "DU111";
  o.client_id = 2001;
  o.status = "Submitted";
  return o;
}

TEST(ConvertOpenOrder, WithAndWithoutStatus) {
  // With a null status message the order's own status is used, so Submitted becomes WORKING.
  const Order plain = convert_open_order(open_order(7, 1001, "TRAIL", "FOK"), nullptr);
  // The id the trader knows; the key carries the client id, so orders of two clients never merge.
  EXPECT_EQ(plain.orderId, "7");
  EXPECT_EQ(plain.orderChainId, "2001:7");
  EXPECT_EQ(plain.type, "TRAIL");
  EXPECT_EQ(plain.tif, "DAY");
  EXPECT_EQ(plain.timeInForce, "DAY");
  // SSHORT from the builder is reported as a plain SELL; the short sale is not kept apart in this
  // field.
  EXPECT_EQ(plain.side, "SELL");
  EXPECT_EQ(plain.status, "WORKING");
  EXPECT_EQ(plain.instrument, "AAPL");
  EXPECT_FALSE(plain.instrumentId.has_value()) << "no contract id given";
  EXPECT_EQ(plain.quantity, 100);
  // Without a status message the fill is unknown, which is absent and not 0.
  EXPECT_FALSE(plain.filledQuantity.has_value());
  EXPECT_FALSE(plain.averagePrice.has_value());

  // An average fill price of 0 means that there is no price yet, so it must come out as absent;
  // 10.5 is passed on as it is.
  struct Case {
    double avg;
    std::optional<double> shown;
  } cases[] = {{0, std::nullopt}, {10.5, 10.5}};
  for (const auto& c : cases) {
    tws::OrderStatusMessage s;
    s.order_id = 7;
    s.status = "PendingCancel";
    s.filled = 40;
    s.remaining = 60;
    s.avg_fill_price = c.avg;
    // The open order says Submitted and the status message says PendingCancel: the status message
    // wins. The limit price still comes from the open order, as the status message has none set.
    const Order o = convert_open_order(open_order(7, 1001), &s);
    EXPECT_EQ(o.status, "PENDINGCANCEL");
    EXPECT_EQ(o.filledQuantity, 40);
    EXPECT_EQ(o.remainingQuantity, 60);
    EXPECT_EQ(o.averagePrice, c.shown);
    EXPECT_EQ(o.limitPrice, 150.25);
  }
}

// TWS lists an option under its underlying's symbol: the order names its contract, so it is never taken for
// an order of the stock.
TEST(ConvertOpenOrder, TheContractTradedIsNamed) {
  auto o = open_order(7, 1001);
  o.contract.con_id = 600000001;
  o.contract.sec_type = "OPT";
  // The padding spaces inside the local symbol are part of it and must survive unchanged.
  o.contract.local_symbol = "AAPL  261218C00200000";
  o.contract.currency = "USD";
  const Order order = convert_open_order(o, nullptr);
  EXPECT_EQ(order.instrument, "AAPL");
  EXPECT_EQ(order.instrumentId, "600000001");
  EXPECT_EQ(order.localSymbol, "AAPL  261218C00200000");
  EXPECT_EQ(order.secType, "OPT");
  EXPECT_EQ(order.currency, "USD");
}

TEST(ConvertOpenOrder, OrdersEnteredInTwsKeptApartByPermId) {
  // TWS reports every order entered by hand with order id 0: keyed by id alone they would be one record.
  const Order a = convert_open_order(open_order(0, 90001), nullptr);
  // Both orders have order id 0 and client id 2001, so only the permanent id separates them. The
  // chain id then has no client prefix.
  const Order b = convert_open_order(open_order(0, 90002), nullptr);
  EXPECT_EQ(a.orderId, "perm-90001");
  EXPECT_EQ(b.orderId, "perm-90002");
  EXPECT_EQ(b.orderChainId, "perm-90002");
  // A negative order id is handled like 0: it also falls back to the permanent id.
  EXPECT_EQ(convert_open_order(open_order(-3, 90003), nullptr).orderId, "perm-90003");
}

// TWS gives a price of 0 for an order that has no limit. Shown as it is, it would read as a limit
// at zero.
TEST(ConvertOpenOrder, MarketOrderZeroLimitIsNoLimit) {
  auto o = open_order(8, 1, "MKT");
  o.lmt_price = 0.0;
  EXPECT_FALSE(convert_open_order(o, nullptr).limitPrice.has_value());
}

// The permanent id is 5000 plus the order id, so a status for order 7 carries 5007 and agrees with
// open_order(7, 5007). The default average of 0 stands for no price.
tws::OrderStatusMessage status_of(std::int32_t id, const std::string& status, double filled, double remaining,
                                  double avg = 0) {
  tws::OrderStatusMessage s;
  s.order_id = id;
  s.client_id = 2001;
  s.perm_id = 5000 + id;
  s.status = status;
  s.filled = filled;
  s.remaining = remaining;
  s.avg_fill_price = avg;
  return s;
}

// Uses the same client id and the same 5000 + id rule as status_of, so that executions reach the
// same record. The shares are those of this one execution, not a running total as in a status.
tws::ExecutionMessage execution(std::int32_t id, const std::string& exec_id, double shares, double price) {
  tws::ExecutionMessage x;
  x.order_id = id;
  x.client_id = 2001;
  x.perm_id = 5000 + id;
  x.exec_id = exec_id;
  x.shares = shares;
  x.price = price;
  return x;
}

// The order as TWS reports it over time, from every source, in the orders they can come in.
TEST(OrderBook, StatusesExecutionsAndErrorsInAnyOrder) {
  using Step = std::function<std::optional<Order>(OrderBook&)>;
  // The permanent id 5007 matches what status_of and execution give for order 7.
  const auto open = [](OrderBook& b) { return b.on_open_order(open_order(7, 5007)); };
  // The order as sent, before TWS's first word on it.
  const auto sent = [](OrderBook& b) {
    // An order just sent has no permanent id yet, hence 0. The step returns nothing, so the result
    // that is checked must come from a later step.
    auto o = open_order(7, 0);
    o.status = "PendingSubmit";
    b.on_sent(o);
    return std::optional<Order>();
  };
  // The steps run long after this lambda has returned, so the inner lambda copies its arguments;
  // captured by reference they would dangle.
  const auto status = [](std::string st, double f, double r, double avg = 0) {
    return Step([=](OrderBook& b) { return b.on_status(status_of(7, st, f, r, avg)); });
  };
  const auto exec = [](std::string id, double n, double p) {
    return Step([=](OrderBook& b) { return b.on_execution(execution(7, id, n, p)); });
  };
  // The client id goes in beside the message, because the error is built with an order id only.
  // Both are needed to reach the record "2001:7".
  const auto error = [](int code, std::string text) {
    return Step([=](OrderBook& b) { return b.on_order_error(tws::ErrorMessage{7, code, text, ""}, 2001); });
  };
  // One row is a sequence of steps and the state expected after the last order returned. To cover
  // another order of arrival, add a row; the loop below needs no change.
  struct Case {
    const char* name;
    // The order of the steps is the point of most rows. After Filled, a late Submitted changes
    // nothing. After a 201 refusal, a Cancelled leaves REJECTED in place, but a Submitted shows
    // that TWS did take the order and brings it back to WORKING.
    std::vector<Step> steps;
    // The same error code can end in different states. Error 321 after a Submitted is a notice and
    // the order stays WORKING; after nothing but the sent order it is a refusal, and the order
    // becomes REJECTED. The refused cancels 161, 10147 and 10148 keep the state the order already
    // had.
    std::string status;
    // The fill never goes down: 60 followed by an older status of 20 stays 60. Executions add up
    // by themselves as well, so 30 and 70 complete the 100 ordered and make it FILLED without such
    // a status. An empty value here is compared as 0.
    std::optional<double> filled;
    // The average is weighted by shares: (30 * 10 + 70 * 12) / 100 = 11.4. An execution id that
    // differs only in its last part is a revision of the same execution, and the higher one counts
    // whichever comes first. With the 30 shares corrected to 11 the average is (30 * 11 + 70 * 12)
    // / 100 = 11.7. Empty means that the price is not checked in that row.
    std::optional<double> avg;
    // The prefix is "TWS error" or "TWS notice" with the code. The reason outlives a recovery: an
    // order that is WORKING again after a 201 still shows it. Code 202 only confirms a cancel and
    // leaves no reason. Empty here means that the order must have none.
    std::optional<std::string> reason;
  } cases[] = {
      {"status after its open order", {open, status("Submitted", 40, 60, 10)}, "WORKING", 40, 10, std::nullopt},
      {"status before its open order", {status("Submitted", 40, 60, 10), open}, "WORKING", 40, 10, std::nullopt},
      {"a late Submitted never reopens a filled order",
       {open, status("Filled", 100, 0, 11), status("Submitted", 40, 60, 10)},
       "FILLED",
       100,
       11,
       std::nullopt},
      {"an older status never shrinks the fill",
       {open, status("Submitted", 60, 40, 10), status("Submitted", 20, 80)},
       "WORKING",
       60,
       10,
       std::nullopt},
      {"executions fill an order TWS sent no Filled status for",
       {open, status("PreSubmitted", 0, 100), exec("e1", 30, 10), exec("e2", 70, 12)},
       "FILLED",
       100,
       11.4,
       std::nullopt},
      {"a repeated execution counts once",
       {open, exec("e1", 30, 10), exec("e1", 30, 10)},
       "WORKING",
       30,
       10,
       std::nullopt},
      {"a correction replaces the execution it corrects",
       {open, exec("0001f4e8.67890a1b.01.01", 30, 10), exec("0001f4e8.67890a1b.01.02", 30, 10.5)},
       "WORKING",
       30,
       10.5,
       std::nullopt},
      {"a correction of one of two executions",
       {open, exec("0001f4e8.67890a1b.01.01", 30, 10), exec("0001f4e8.67890a1c.01.01", 70, 12),
        exec("0001f4e8.67890a1b.01.02", 30, 11)},
       "FILLED",
       100,
       11.7,
       std::nullopt},
      {"an execution arriving after its correction does not undo it",
       {open, exec("0001f4e8.67890a1b.01.02", 30, 10.5), exec("0001f4e8.67890a1b.01.01", 30, 10)},
       "WORKING",
       30,
       10.5,
       std::nullopt},
      {"a refusal after TWS took the order",
       {open, status("Submitted", 0, 100), error(201, "Order rejected - reason:margin")},
       "REJECTED",
       0,
       std::nullopt,
       "TWS error 201: Order rejected - reason:margin"},
      {"a later Cancelled keeps the rejection",
       {open, error(201, "Order rejected - reason:margin"), status("Cancelled", 0, 100)},
       "REJECTED",
       0,
       std::nullopt,
       "TWS error 201: Order rejected - reason:margin"},
      {"a notice leaves the order alive",
       {open, status("PreSubmitted", 0, 100), error(404, "held for a locate")},
       "PENDING",
       0,
       std::nullopt,
       "TWS notice 404: held for a locate"},
      {"a refused cancel leaves a working order working",
       {open, status("Submitted", 0, 100), error(10148, "OrderId 7 that needs to be cancelled cannot be cancelled")},
       "WORKING",
       0,
       std::nullopt,
       "TWS error 10148: OrderId 7 that needs to be cancelled cannot be cancelled"},
      {"a refused cancel leaves a cancelled order cancelled",
       {open, status("Cancelled", 0, 100), error(10147, "OrderId 7 that needs to be cancelled is not found")},
       "CANCELLED",
       0,
       std::nullopt,
       "TWS error 10147: OrderId 7 that needs to be cancelled is not found"},
      {"a cancel refused in the order's state leaves it filled",
       {open, status("Filled", 100, 0, 11), error(161, "Cancel attempted when order is not in a cancellable state")},
       "FILLED",
       100,
       11,
       "TWS error 161: Cancel attempted when order is not in a cancellable state"},
      {"a preset's TIF warning is a notice",
       {open, status("Submitted", 0, 100), error(10349, "Order TIF was set to DAY")},
       "WORKING",
       0,
       std::nullopt,
       "TWS notice 10349: Order TIF was set to DAY"},
      {"a newer status showing the order taken wins over a refusal",
       {open, error(201, "Order rejected - reason:margin"), status("Submitted", 0, 100)},
       "WORKING",
       0,
       std::nullopt,
       "TWS error 201: Order rejected - reason:margin"},
      {"the cancel confirmation changes nothing",
       {open, status("Cancelled", 0, 100), error(202, "Order Canceled")},
       "CANCELLED",
       0,
       std::nullopt,
       std::nullopt},
      {"a validation warning leaves a working order working",
       {open, status("Submitted", 0, 100), error(321, "Error validating request.-'bx' : cause - price ~ 5% off")},
       "WORKING",
       0,
       std::nullopt,
       "TWS notice 321: Error validating request.-'bx' : cause - price ~ 5% off"},
      {"a change TWS could not make leaves a working order working",
       {open, status("Submitted", 0, 100), error(329, "Order modify failed. Cannot change to the new order type")},
       "WORKING",
       0,
       std::nullopt,
       "TWS notice 329: Order modify failed. Cannot change to the new order type"},
      {"an order message worded as a warning",
       {sent, error(399,
                    "Order Message:\nBUY 100 AAPL\nWarning: your order "
                    "will not be placed at the exchange until 09:30")},
       "PENDING",
       0,
       std::nullopt,
       "TWS notice 399: Order Message:\nBUY 100 AAPL\nWarning: your order will not be placed at the exchange until "
       "09:30"},
      {"a validation refusal before TWS took the order",
       {sent, error(321, "Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode.")},
       "REJECTED",
       0,
       std::nullopt,
       "TWS error 321: Error validating request.-'bN' : cause - The API interface is currently in Read-Only mode."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh book, since all of them use the same order 7 and would otherwise
    // inherit its fills and reasons.
    OrderBook book;
    std::optional<Order> last;
    for (const auto& step : c.steps) {
      // A step may return nothing, as a status does before its open order is known, so the latest
      // order that was returned is kept.
      if (auto o = step(book)) last = o;
    }
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->orderChainId, "2001:7");
    EXPECT_EQ(last->status, c.status);
    EXPECT_EQ(last->filledQuantity.value_or(0), c.filled.value_or(0));
    if (c.avg) {
      ASSERT_TRUE(last->averagePrice.has_value());
      // The average comes out of a division and values such as 11.4 have no exact binary form, so
      // it is compared with a tolerance.
      EXPECT_NEAR(*last->averagePrice, *c.avg, 1e-9);
    }
    EXPECT_EQ(last->statusReason, c.reason);
  }
  // Without its open order nothing is shown; an error naming an unknown order changes nothing.
  OrderBook book;
  // Order 9 has no open order, so there is nothing to describe it by, even though the status
  // itself is valid.
  EXPECT_FALSE(book.on_status(status_of(9, "Submitted", 0, 1)).has_value());
  EXPECT_FALSE(book.on_order_error(tws::ErrorMessage{9, 201, "x", ""}, 2001).has_value());
  // Another client's order 7 is another order.
  auto mine = book.on_open_order(open_order(7, 5007));
  // Order id 7 again, but from client 7. The trader sees the same orderId on both orders, while
  // the chain ids must differ.
  auto other = open_order(7, 6007);
  other.client_id = 7;
  auto theirs = book.on_open_order(other);
  EXPECT_NE(mine->orderChainId, theirs->orderChainId);
  EXPECT_EQ(mine->orderId, theirs->orderId);
}

// The currency defaults to USD; rows that test the choice between currencies, or have none, pass
// their own.
tws::AccountSummaryRow row(const std::string& account, const std::string& tag, const std::string& value,
                           const std::string& currency = "USD") {
  return tws::AccountSummaryRow{1, account, tag, value, currency};
}

// What an order of ours does to the position (as the shell sent it) stays with it as its leg's position effect,
// which TWS does not report for a stock order: the session's first-in-first-out P&L reads it there. Orders
// this session did not send have none.
TEST(OrderBook, OurOrdersCarryWhatTheyDoToThePosition) {
  OrderBook book;
  auto sent = open_order(7, 0);
  sent.status = "PendingSubmit";
  // The position effect is given here once and must survive the open order from TWS that follows.
  // That one carries a permanent id where the sent order had 0, so the two are matched by client
  // and order id.
  book.on_sent(sent, "CLOSING");
  (void)book.on_open_order(open_order(7, 5007));
  const auto filled = book.on_status(status_of(7, "Filled", 100, 0, 151));
  ASSERT_TRUE(filled.has_value());
  // The optional and the size are asserted first, because the lines below read the first leg
  // directly.
  ASSERT_TRUE(filled->legs.has_value());
  ASSERT_EQ(filled->legs->size(), 1u);
  EXPECT_EQ(filled->legs->at(0).positionEffect, "CLOSING");
  EXPECT_EQ(filled->legs->at(0).instrument, "AAPL");
  // The leg repeats the fill and the average price of the whole order, taken from the status: 100
  // shares at 151.
  EXPECT_EQ(filled->legs->at(0).filledQuantity, 100);
  EXPECT_EQ(filled->legs->at(0).averagePrice, 151);
  // Order 8 was never passed to on_sent, so it has no legs at all, not a leg with an empty effect.
  EXPECT_FALSE(book.on_open_order(open_order(8, 5008))->legs.has_value());
}

// A snapshot of all open orders, read while TWS also reports changes of orders it no longer lists (a cancel
// or a fill that arrives in the middle of the answer, with no open order of its own).
TEST(OrderBook, ASnapshotCarriesTheStatusesThatCameWithoutTheirOpenOrder) {
  // Order 7 is made known before the snapshot. This is what lets the book show its cancel later,
  // though the snapshot holds no open order for it.
  OrderBook book;
  (void)book.on_open_order(open_order(7, 5007));
  (void)book.on_status(status_of(7, "Submitted", 0, 100));
  // In order of arrival: order 8 is described and gets a status, order 7 is cancelled with a
  // status only, order 9 has a status but was never described, and order 8 is described a second
  // time.
  const std::vector<tws::Incoming> snapshot = {open_order(8, 5008), status_of(8, "Submitted", 0, 100),
                                               status_of(7, "Cancelled", 0, 100), status_of(9, "Submitted", 0, 5),
                                               open_order(8, 5008)};
  const auto orders = book.on_snapshot(snapshot);
  ASSERT_EQ(orders.size(), 2u) << "order 9 was never described; order 8 is listed once";
  // Order 8 comes before order 7, and callers get each order once, in its state at the end of the
  // snapshot.
  EXPECT_EQ(orders[0].orderChainId, "2001:8");
  EXPECT_EQ(orders[0].status, "WORKING");
  EXPECT_EQ(orders[1].orderChainId, "2001:7");
  EXPECT_EQ(orders[1].status, "CANCELLED");
}

TEST(MetricsFromSummary, TagsAccountsAndCurrencies) {
  const std::vector<tws::AccountSummaryRow> rows = {
      row("DU111", "NetLiquidation", "100000.00"),
      row("DU222", "NetLiquidation", "5"),            // another account
      row("DU111", "AccountType", "INDIVIDUAL", ""),  // not a number
      row("DU111", "UnrealizedPnL", "10"),
      row("DU111", "UnrealizedPnL", "12"),         // same currency: the last wins
      row("DU111", "RealizedPnL", "300", "BASE"),  // $LEDGER:ALL: one row per currency ...
      row("DU111", "RealizedPnL", "250", "USD"),
      row("DU111", "RealizedPnL", "0", "EUR"),  // ... the base currency's row counts, not the last
      row("DU111", "BuyingPower", "abc"),
      row("All", "TotalCashValue", "1"),
      row("DU111", "TotalCashValue", "85000", "USD"),
      row("DU111", "TotalCashValue", "4000", "EUR"),
  };
  // Rows are chosen by account first: DU222's 5 and the 1 listed under "All" must not show up in
  // DU111's values.
  const auto m = metrics_from_summary(rows, "DU111");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->netLiquidation, 100000);
  EXPECT_EQ(m->openPl, 12);
  // 300 is the BASE row, although the EUR row with 0 comes last.
  EXPECT_EQ(m->dayClosedPl, 300);
  // There is no BASE row for this tag: the USD amount of 85000 is expected, neither replaced by
  // the later 4000 EUR nor added to it.
  EXPECT_EQ(m->cashWithoutLoan, 85000);
  // Text that is not a number, such as "abc", gives an absent value and not 0, which would read as
  // no buying power.
  EXPECT_FALSE(m->stockBuyingPower.has_value());
  EXPECT_FALSE(m->settledFunds.has_value());
  // Stays absent even though the open and the closed profit are both known: the conversion does
  // not add 12 and 300 by itself.
  EXPECT_FALSE(m->dayNetPl.has_value());
  // An account without a single row gives no metrics at all, so callers can tell it from an
  // account whose values are missing.
  EXPECT_FALSE(metrics_from_summary(rows, "U999").has_value());
}

TEST(InstrumentFromDetails, FieldsAndHours) {
  // One message is converted twice. The first pass has a tick size and trading hours but no
  // multiplier; the second turns all three around, so each field is seen both present and absent.
  tws::ContractDetailsMessage d;
  d.contract.con_id = 265598;
  d.contract.symbol = "AAPL";
  d.contract.sec_type = "STK";
  d.contract.currency = "USD";
  d.min_tick = 0.01;
  d.long_name = "APPLE INC";
  d.trading_hours = {"A", "B"};
  const Instrument i = instrument_from_details(d);
  EXPECT_EQ(i.id, "265598");
  EXPECT_EQ(i.description, "APPLE INC");
  EXPECT_EQ(i.type, "Stock");
  EXPECT_EQ(i.priceIncrement, 0.01);
  EXPECT_FALSE(i.multiplier.has_value());
  // The separate entries for the hours are joined with "; " into one string.
  EXPECT_EQ(i.tradingHours, "A; B");
  d.contract.multiplier = "100";
  // A tick size of 0 means unknown. Passed on as an increment it would be useless for rounding a
  // price, so it becomes absent.
  d.min_tick = 0;
  d.trading_hours.clear();
  const Instrument j = instrument_from_details(d);
  EXPECT_EQ(j.multiplier, 100);
  EXPECT_FALSE(j.priceIncrement.has_value());
  EXPECT_FALSE(j.tradingHours.has_value());
}

// The quantity step an order keeps: TWS's size rules, and never a fraction of a share or a contract, which TWS
// refuses from an API client (10243) even where its contract details allow one.
TEST(InstrumentFromDetails, SizeStepFromTheContractsRules) {
  // The step follows the size increment, not the minimum size: the currency pair with a minimum of
  // 20000 and an increment of 1 has a step of 1. For a stock the step is at least 1, so 0.0001 is
  // raised to 1 while a round lot of 100 stays 100.
  struct Case {
    const char* name;
    const char* sec_type;
    std::optional<double> min_size, size_increment;
    // Without size rules a stock or a future falls back to 1, but a currency pair has no step at
    // all. A crypto coin keeps its fraction of 0.00001.
    std::optional<double> step;
  } cases[] = {
      {"a US stock, fractions allowed in TWS's own window", "STK", 0.0001, 0.0001, 1.0},
      {"a stock without size rules (an older layout)", "STK", std::nullopt, std::nullopt, 1.0},
      {"an option", "OPT", 1.0, 1.0, 1.0},
      {"a future without size rules", "FUT", std::nullopt, std::nullopt, 1.0},
      {"a stock traded in round lots", "STK", 100.0, 100.0, 100.0},
      {"a currency pair", "CASH", 20000.0, 1.0, 1.0},
      {"a crypto coin in fractions", "CRYPTO", 0.0001, 0.00001, 0.00001},
      {"a currency pair without rules", "CASH", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tws::ContractDetailsMessage d;
    d.contract.sec_type = c.sec_type;
    d.min_size = c.min_size;
    d.size_increment = c.size_increment;
    EXPECT_EQ(instrument_from_details(d).quantityIncrement, c.step);
  }
}

TEST(SymbolMatchFrom, EmptyDescriptionAbsent) {
  // The fields are filled by position, so a change in their order in ContractDescription would
  // break this line or shift its values. The empty description must become absent, while the type
  // code STK turns into its readable name.
  tws::ContractDescription d{265598, "AAPL", "STK", "NASDAQ", "USD", {}, "", ""};
  EXPECT_EQ(symbol_match_from(d), (SymbolMatch{"265598", "AAPL", std::nullopt, "Stock"}));
  d.description = "APPLE INC";
  EXPECT_EQ(symbol_match_from(d).description, "APPLE INC");
}

}  // namespace
}  // namespace ostrevan::ibkr
