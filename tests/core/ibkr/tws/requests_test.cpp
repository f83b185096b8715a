/*
 * Compares the bytes of the request encoders with golden texts written in the '|' form. Each
 * encoder returns a complete frame or an error, and expect_frame takes the frame apart: length
 * prefix, closing NUL, then the fields. The order tests also split a frame into its fields to
 * check their number and position, and confirm that a symbol which would break the framing is
 * refused.
 */
#include "ibkr/tws/requests.hpp"

#include <gtest/gtest.h>

#include "core/ibkr/tws/frames.hpp"
#include "ibkr/tws/wire.hpp"
#include "support/order_tickets.hpp"

namespace ostrevan::ibkr::tws {
namespace {

// The frame's length prefix must count the payload, and the payload must read as `fields`.
void expect_frame(const TwsResult<std::string>& framed, const std::string& fields) {
  ASSERT_TRUE(framed.has_value()) << framed.error().text;
  // Must stop here on a short result, since the next line reads four bytes from the start.
  ASSERT_GE(framed->size(), 4u);
  EXPECT_EQ(read_length_prefix(framed->data()), framed->size() - 4);
  EXPECT_EQ(framed->back(), '\0');
  // fields_text drops only the final NUL. An expected text that ends in '|' therefore means an
  // empty last field, as in "4|1|42|", while "93|9002" ends with a filled one.
  EXPECT_EQ(test::fields_text(framed->substr(4)), fields);
}

// The literal holds NULs, so its length is given: 4 bytes of "API" and its NUL, 4 of big-endian
// length, and the 9 characters of the version range that the length counts.
TEST(Handshake, MagicAndVersionRange) { EXPECT_EQ(encode_handshake(), std::string("API\0\0\0\0\x09v100..176", 17)); }

TEST(Requests, GoldenFrames) {
  const StockContract aapl{"AAPL"};
  struct Case {
    const char* name;
    TwsResult<std::string> framed;
    std::string fields;
  } cases[] = {
      {"START_API", encode_start_api(2001), "71|2|2001|"},
      {"reqManagedAccts", encode_req_managed_accounts(), "17|1"},
      {"reqIds", encode_req_ids(), "8|1|1"},
      {"reqPositions", encode_req_positions(), "61|1"},
      {"cancelPositions", encode_cancel_positions(), "64|1"},
      {"reqAllOpenOrders", encode_req_all_open_orders(), "16|1"},
      {"reqAccountSummary", encode_req_account_summary(9001, "All", "NetLiquidation,BuyingPower"),
       "62|1|9001|All|NetLiquidation,BuyingPower"},
      {"cancelAccountSummary", encode_cancel_account_summary(9001), "63|1|9001"},
      {"reqPnL", encode_req_pnl(9002, "DU1234567", ""), "92|9002|DU1234567|"},
      {"cancelPnL", encode_cancel_pnl(9002), "93|9002"},
      {"cancelOrder", encode_cancel_order(42), "4|1|42|"},
      {"reqMatchingSymbols", encode_req_matching_symbols(9003, "AAP"), "81|9003|AAP"},
      {"reqContractDetails", encode_req_contract_details(9004, aapl), "9|8|9004|0|AAPL|STK|||||SMART||USD|||0|||"},
      {"reqMktData", encode_req_mkt_data(1001, aapl), "1|11|1001|0|AAPL|STK|||||SMART||USD|||0||0|0|"},
      {"cancelMktData", encode_cancel_mkt_data(1001), "2|2|1001"},
      {"reqMarketDataType", encode_req_market_data_type(3), "59|1|3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_frame(c.framed, c.fields);
  }
}

// The frames IB's own client writes for these two orders at server version 176 (115 fields each, transmit 1).
TEST(PlaceOrder, GoldenFrames) {
  // Everything after the account's separator, shared by both orders because none of it depends on
  // side, type, price or time in force. The largest double and the largest 32-bit integer sit in
  // fields that carry no value.
  const std::string tail =
      "|0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||"
      "1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|1.7976931348623157e+308|"
      "1.7976931348623157e+308|0||||1.7976931348623157e+308|||||0|0|0||2147483647|2147483647|0||";
  auto framed = encode_place_order(42, StockContract{"AAPL"},
                                   ostrevan::test::ticket("AAPL", OrderSide::buy, 100, 150.25), "DU1234567");
  expect_frame(framed, "3|42|0|AAPL|STK|||||SMART||USD|||||BUY|100|LMT|150.25||DAY||DU1234567|" + tail);

  // A ticket built without a price becomes a market order, whose price field stays empty:
  // "MKT|||GTC" against "LMT|150.25||DAY".
  OrderTicket mkt = ostrevan::test::ticket("MSFT", OrderSide::sell, 10);
  mkt.time_in_force = TimeInForce::gtc;
  auto framed2 = encode_place_order(43, StockContract{"MSFT"}, mkt, "DU1234567");
  expect_frame(framed2, "3|43|0|MSFT|STK|||||SMART||USD|||||SELL|10|MKT|||GTC||DU1234567|" + tail);

  // Field count at 176, and transmit (field 28) is 1.
  std::vector<std::string> fields;
  std::string current;
  // A field is stored when its NUL is met, so the count also proves that the last field is
  // terminated. substr(4) skips the length prefix.
  for (const char ch : framed->substr(4)) {
    if (ch == '\0') {
      fields.push_back(current);
      current.clear();
    } else {
      current.push_back(ch);
    }
  }
  EXPECT_EQ(fields.size(), 115u);
  EXPECT_EQ(fields[27], "1");
}

// The symbol is built with an explicit length of 5, as a plain literal would end at the NUL and
// pass as "AA".
TEST(PlaceOrder, FractionalQuantityAndRefusedSymbol) {
  const OrderTicket o = ostrevan::test::ticket("AAPL", OrderSide::buy, 0.5);
  auto framed = encode_place_order(7, StockContract{"AAPL"}, o, "DU1");
  ASSERT_TRUE(framed.has_value());
  EXPECT_NE(test::fields_text(framed->substr(4)).find("|BUY|0.5|MKT|"), std::string::npos);
  // A NUL inside the symbol would shift every later field (the account, transmit ...): refused, nothing sent.
  EXPECT_FALSE(encode_place_order(7, StockContract{std::string("AA\0PL", 5)}, o, "DU1").has_value());
}

}  // namespace
}  // namespace ostrevan::ibkr::tws
