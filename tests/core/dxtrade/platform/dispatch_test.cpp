// Message dispatch: which updates each message kind produces, the order completions, and bodies of the
// wrong shape, on hand-made envelopes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dxtrade/platform/dispatch.hpp"

namespace ostrevan::dxtrade {
namespace {

// Reads the envelope and dispatches it. An unreadable envelope also gives an empty vector, so the
// EXPECT is what keeps a typo in the JSON from passing as a message that produces nothing.
std::vector<BrokerUpdate> run(const std::string& envelope_json) {
  auto e = read_envelope(envelope_json);
  EXPECT_TRUE(e) << envelope_json;
  if (!e) return {};
  return dispatch_message(*e);
}

// The one update of a message, by value (the vector is usually a temporary).
template <class T>
T only(const std::vector<BrokerUpdate>& u) {
  // The checks do not abort, because the ASSERT macros cannot be used in a function that returns a
  // value. After a mismatch the caller goes on with a default T, so T must be default
  // constructible.
  EXPECT_EQ(u.size(), 1u);
  if (u.size() != 1 || !std::holds_alternative<T>(u[0])) {
    ADD_FAILURE() << "not the expected update kind";
    return T{};
  }
  return std::get<T>(u[0]);
}

// Messages that produce nothing: unknown kinds, bodies of the wrong shape or type, SUMMARY.
TEST(Dispatch, MessagesThatProduceNothing) {
  const char* cases[] = {
      R"({"type":"POSITION_METRICS","body":[]})",
      R"({"type":"quote","body":[{"symbol":"A"}]})",
      R"({"type":"SUMMARY","body":[{"symbol":"A","dayHigh":10,"openInterest":5}]})",
      R"({"type":"SUMMARY","body":[{"symbol":"A","openInterest":1.5}]})",
      R"({"type":"TRADE","body":[{"symbol":"A","last":10,"volume":1.5}]})",
      R"({"type":"QUOTE","body":[{"symbol":"A","bid":"10"}]})",
      R"({"type":"QUOTE","body":{"symbol":"A"}})",
      R"({"type":"QUOTE"})",
      R"({"type":"ORDERS","body":{"orderId":1}})",
      R"({"type":"ORDERS","body":[{"version":"x"}]})",
      R"({"type":"POSITIONS","body":null})",
      R"({"type":"INSTRUMENTS","body":[{"precision":2.5}]})",
      R"({"type":"ACCOUNTS","body":[{"accountCode":"no id"}]})",
      R"({"type":"ACCOUNTS","body":"text"})",
      R"({"type":"ACCOUNT_METRICS","body":{}})",
      R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":null}})",
      R"({"type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":"100"}}})",
      R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":[1]}})",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    EXPECT_TRUE(run(c).empty());
  }
}

TEST(Dispatch, QuotesAndTrades) {
  // Three elements give two updates: the one without a symbol is dropped without harming its
  // neighbours. The last element is an array, read by position as symbol, bid, ask, mark price and
  // date, with null leaving the mark price absent.
  const auto u = run(R"({"type":"QUOTE","body":[
      {"symbol":"AAPL","bid":10,"ask":10.25,"markPrice":10.5,"date":1700000000000},
      {"bid":1},
      ["MSFT",1.5,2.5,null,7]]})");
  ASSERT_EQ(u.size(), 2u);
  EXPECT_EQ(std::get<update::PriceUpdate>(u[0]).quote, (PriceQuote{"AAPL", 10.0, 10.25, 10.5, 1700000000000}));
  EXPECT_EQ(std::get<update::PriceUpdate>(u[1]).quote, (PriceQuote{"MSFT", 1.5, 2.5, std::nullopt, 7}));

  const auto trade = only<update::PriceUpdate>(
      run(R"({"type":"TRADE","body":[{"symbol":"A","last":3,"volume":10,"time":5,"lastDirection":-1}]})"));
  // A trade fills the same record as a quote: last goes where markPrice goes, time goes where date
  // goes, and bid and ask stay absent.
  EXPECT_EQ(trade.quote, (PriceQuote{"A", std::nullopt, std::nullopt, 3.0, 5}));
}

TEST(Dispatch, AccountsAndSwitch) {
  // Account ids may come as numbers or as text, and both end up as text: 42 becomes "42".
  const auto accounts = only<update::Accounts>(run(R"({"type":"ACCOUNTS","body":{
      "currentAccount":{"id":42,"paperMoney":true},
      "availableAccounts":[{"id":42,"paperMoney":true},{"id":"LIVE-1","paperMoney":false,"currency":"USD"}]}})"));
  ASSERT_TRUE(accounts.current_account);
  EXPECT_EQ(accounts.current_account->id, "42");
  ASSERT_EQ(accounts.available_accounts.size(), 2u);
  EXPECT_EQ(accounts.available_accounts[1].id, "LIVE-1");
  EXPECT_EQ(accounts.available_accounts[1].currency, "USD");

  // An empty object is still a valid body and yields one update with no accounts, whereas an array
  // or text body yields no update at all.
  EXPECT_TRUE(only<update::Accounts>(run(R"({"type":"ACCOUNTS","body":{}})")).available_accounts.empty());

  // A switch message yields an update even when its id is unusable. Only a text id is taken over;
  // the number 77 and a null body both give an empty id, unlike the ids in ACCOUNTS, where numbers
  // are converted.
  struct Case {
    const char* json;
    const char* id;
  } switches[] = {
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":"B-2"}})", "B-2"},
      {R"({"type":"ACCOUNT_SWITCHED","body":{"accountId":77}})", ""},
      {R"({"type":"ACCOUNT_SWITCHED","body":null})", ""},
  };
  for (const auto& c : switches) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(only<update::AccountSwitched>(run(c.json)).account_id, c.id);
  }
}

TEST(Dispatch, MetricsPositionsInstrumentsDestinations) {
  // The account id comes from the envelope, not from the body, and the metrics sit one level down
  // under allMetrics.
  const auto metrics = only<update::AccountMetrics>(
      run(R"({"accountId":"A-1","type":"ACCOUNT_METRICS","body":{"allMetrics":{"equity":1000.5,"openPl":-2}}})"));
  EXPECT_EQ(metrics.account_id, "A-1");
  EXPECT_EQ(metrics.metrics.equity, 1000.5);
  EXPECT_EQ(metrics.metrics.openPl, -2.0);

  // A numeric envelope account id becomes text, 9 to "9", and so does the instrumentId inside the
  // nested key.
  const auto positions = only<update::Positions>(run(
      R"({"accountId":9,"type":"POSITIONS","body":[{"uid":"p1","positionKey":{"instrumentId":123,"positionCode":"PC"},"quantity":-5}]})"));
  EXPECT_EQ(positions.account_id, "9");
  ASSERT_EQ(positions.positions.size(), 1u);
  EXPECT_EQ(positions.positions[0].positionKey->instrumentId, "123");

  const auto instruments =
      only<update::Instruments>(run(R"({"type":"INSTRUMENTS","body":[{"id":7,"symbol":"AAPL","precision":2}]})"));
  ASSERT_EQ(instruments.instruments.size(), 1u);
  EXPECT_EQ(instruments.instruments[0].id, "7");

  // A missing destinationCodes key gives an update with an empty list, while a list holding a
  // number gives no update, as the table of silent messages above shows.
  EXPECT_EQ(only<update::ShortLocateDestinations>(
                run(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{"destinationCodes":["X","Y"]}})"))
                .destinations,
            (std::vector<std::string>{"X", "Y"}));
  EXPECT_TRUE(only<update::ShortLocateDestinations>(run(R"({"type":"SHORT_LOCATE_DESTINATIONS","body":{}})"))
                  .destinations.empty());
}

TEST(Dispatch, OrderCompletion) {
  // The first order lacks every field that completion can supply, the second brings its own
  // values, and the third has source fields of the wrong type.
  const auto orders = only<update::Orders>(run(R"({"accountId":123,"type":"ORDERS","body":[
      {"orderId":1,"quantity":-5,"instruments":{"B":{},"A":{}},"timeInForce":"DAY","createdTime":0,
       "modifiedTime":60000,"lastFillTime":120000},
      {"orderId":2,"quantity":0,"account":"OWN","side":"SELL","tif":"GTC","timeInForce":"DAY",
       "issueTime":"kept","modifiedTime":60000},
      {"orderId":3,"quantity":"100","instruments":[1]}]})"));
  EXPECT_EQ(orders.account_id, "123");
  ASSERT_EQ(orders.orders.size(), 3u);

  // Account comes from the envelope, side from the sign of -5, and tif from timeInForce. The
  // instrument is A although B is written first, because the parsed object holds its keys in
  // sorted order. The fill time of 120000 ms wins over the modified time of 60000 ms, which gives
  // 00:02:00.
  const Order& first = orders.orders[0];
  EXPECT_EQ(first.account, "123");
  EXPECT_EQ(first.instrument, "A");
  EXPECT_EQ(first.side, "SELL");
  EXPECT_EQ(first.tif, "DAY");
  EXPECT_EQ(first.issueTime, "1970-01-01T00:00:00Z");
  EXPECT_EQ(first.transactionTime, "1970-01-01T00:02:00Z");

  // Values already present are kept, even an issueTime that is no timestamp. The SELL side stays
  // although a quantity of 0 would give BUY. Without a fill time, the modified time of 60000 ms
  // gives 00:01:00.
  const Order& second = orders.orders[1];
  EXPECT_EQ(second.account, "OWN");
  EXPECT_EQ(second.side, "SELL");
  EXPECT_EQ(second.tif, "GTC");
  EXPECT_EQ(second.issueTime, "kept");
  EXPECT_EQ(second.transactionTime, "1970-01-01T00:01:00Z");

  // Nothing is made up from unusable sources: an instruments array has no keys to take a name
  // from, and there is no timeInForce to copy.
  const Order& third = orders.orders[2];
  EXPECT_FALSE(third.side);  // a quantity sent as text is absent
  EXPECT_FALSE(third.instrument);
  EXPECT_FALSE(third.tif);

  // Called directly to reach two edges: a quantity of zero counts as a buy, and an empty envelope
  // account id leaves the account absent instead of setting it to empty text.
  Order zero;
  zero.quantity = 0.0;
  complete_order(zero, "");
  EXPECT_EQ(zero.side, "BUY");
  EXPECT_FALSE(zero.account);
}

}  // namespace
}  // namespace ostrevan::dxtrade
