/*
 * Feeds hand-built payloads to decode_message and decode_server_hello and compares the results
 * with expected values, with no socket involved. A payload is a run of text fields, each ended by
 * a NUL; payload() builds one from a string with bars between the fields, and join() from a
 * vector. Open orders get a builder of their own because optional blocks in the middle shift the
 * fields after them. The remaining tests cover a table of short messages, contract details,
 * malformed input and the server's greeting.
 */
#include "ibkr/tws/decoder.hpp"

#include <gtest/gtest.h>

#include "core/ibkr/tws/frames.hpp"

namespace ostrevan::ibkr::tws {
namespace {

using test::payload;

// An ordinary stock order as TWS sends it at server version 176 (136 fields), with knobs for the variable
// blocks that move the order state's status.
std::vector<std::string> open_order_fields(const std::string& delta_neutral_type = "None", int combo_legs = 0,
                                           const std::string& algo = "", bool scale = false) {
  // The largest double written as text, which stands for "not set". The P&L row in the table below
  // shows it decoding to an empty optional.
  const std::string max = "1.7976931348623157E308";
  // The first 26 fields, starting with the message id and the order id, both 5 here. Later
  // comments count fields from 1, so field 80 is index 79 in the vector.
  std::vector<std::string> f = {"5",     "5",   "265598",    "AAPL", "STK", "",    "0",   "?",        "",
                                "SMART", "USD", "AAPL",      "NMS",  "BUY", "100", "MKT", "0.0",      "0.0",
                                "DAY",   "",    "DU1234567", "",     "0",   "",    "100", "600745656"};
  // 27 .. 62
  for (const char* v : {"0", "0",  "0", "",           "600745656.0/DU1234567/100",
                        "",  "",   "",  "",           "",
                        "",  "",   "",  "",           "0",
                        "",  "-1", "0", "",           "",
                        "",  "",   "",  "2147483647", "0",
                        "0", "0",  "",  "3",          "0",
                        "0", "",   "0", "0",          "",
                        "0"}) {
    f.push_back(v);
  }
  f.push_back(delta_neutral_type);  // 63
  f.push_back("");                  // 64
  // Any non-empty type, even the literal "None", is followed by eight more fields. Leaving it
  // empty takes the total from 136 to 128.
  if (!delta_neutral_type.empty()) {
    for (const char* v : {"0", "", "", "", "?", "0", "0", ""}) f.push_back(v);
  }
  for (const char* v : {"0", "0", "", "", "", "", ""}) f.push_back(v);  // 73 .. 79
  // Field 80 with the default type. Each leg adds eight fields, so one leg gives 136 + 8 = 144.
  f.push_back(std::to_string(combo_legs));
  for (int i = 0; i < combo_legs; ++i) {
    for (const char* v : {"1", "1", "BUY", "SMART", "0", "0", "", "-1"}) f.push_back(v);
  }
  f.push_back("0");  // order combo legs
  f.push_back("0");  // smart combo routing params
  f.push_back("2147483647");
  f.push_back("2147483647");
  // A price increment replaces the single empty field and brings seven more, so the total becomes
  // 143.
  if (scale) {
    f.push_back("0.05");
    for (const char* v : {"", "", "", "0", "", "", "0"}) f.push_back(v);
  } else {
    f.push_back("");
  }
  for (const char* v : {"", "0", "", "IB", "0", "0"}) f.push_back(v);  // hedgeType .. deltaNeutralContractPresent
  f.push_back(algo);
  // A named algo is followed by a count and then that many name and value pairs. Two pairs make 1
  // + 4 = 5 extra fields, 141 in all.
  if (!algo.empty()) {
    for (const char* v : {"2", "maxPctVol", "0.1", "startTime", "09:30"}) f.push_back(v);
  }
  f.push_back("0");
  f.push_back("0");
  // Field 95 with default arguments. It moves to 87 without the delta-neutral block, 103 with a
  // leg, 102 with scale and 100 with an algo.
  f.push_back("PreSubmitted");  // order state status
  for (int i = 0; i < 9; ++i) f.push_back(max);
  for (const char* v : {"", "", "", "", "", "0", "0", "0", "None"}) f.push_back(v);
  for (int i = 0; i < 6; ++i) f.push_back(max);
  for (const char* v : {"0", "", "", "", "0", "1", "0", "0", "0", "", "", "0", "", "100", "0.02", "", ""}) {
    f.push_back(v);
  }
  return f;
}

// The NUL goes after every field, the last included, because the decoder rejects an unterminated
// payload. An empty field is thus a lone NUL and still counts.
std::string join(const std::vector<std::string>& f) {
  std::string out;
  for (const auto& v : f) {
    out += v;
    out.push_back('\0');
  }
  return out;
}

TEST(DecodeOpenOrder, RecordedLayoutAndItsVariableBlocks) {
  struct Case {
    const char* name;
    std::vector<std::string> fields;
    std::size_t count;
  } cases[] = {
      {"TWS's None marker brings eight delta-neutral fields", open_order_fields(), 136},
      {"empty delta-neutral type: no extra fields", open_order_fields(""), 128},
      {"a combo leg", open_order_fields("None", 1), 144},
      {"algo parameters", open_order_fields("None", 0, "Vwap"), 141},
      {"scale fields", open_order_fields("None", 0, "", true), 143},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the builder itself, so a miscounted fixture isn't mistaken for a decoder error.
    EXPECT_EQ(c.fields.size(), c.count);
    auto m = decode_message(join(c.fields));
    ASSERT_TRUE(m.has_value()) << m.error().text;
    // get_if gives null when another message type was decoded, and the ASSERT stops the test
    // before the pointer is used.
    const auto* o = std::get_if<OpenOrderMessage>(&*m);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->order_id, 5);
    EXPECT_EQ(o->contract.con_id, 265598);
    EXPECT_EQ(o->contract.symbol, "AAPL");
    EXPECT_EQ(o->action, "BUY");
    EXPECT_EQ(o->total_quantity, 100);
    EXPECT_EQ(o->order_type, "MKT");
    EXPECT_EQ(o->lmt_price, 0.0);
    EXPECT_EQ(o->tif, "DAY");
    EXPECT_EQ(o->account, "DU1234567");
    EXPECT_EQ(o->client_id, 100);
    EXPECT_EQ(o->perm_id, 600745656);
    // The status lies behind all the variable blocks, so skipping one field too many or too few in
    // any of them would put a different value here.
    EXPECT_EQ(o->status, "PreSubmitted");
  }
}

TEST(DecodeOpenOrder, CutShortOrAbsurdCountsAreDropped) {
  auto f = open_order_fields();
  // Ends five fields before the status at 95, so the decoder runs out of input partway. The error
  // has to say that it came from an open order field.
  f.resize(90);
  auto cut = decode_message(join(f));
  ASSERT_FALSE(cut.has_value());
  EXPECT_NE(cut.error().text.find("openOrder: field"), std::string::npos) << cut.error().text;

  auto g = open_order_fields();
  // The count exceeds anything the payload could hold. The error must name the count itself, not
  // some leg field further on.
  g[79] = "99999999";  // comboLegsCount
  auto absurd = decode_message(join(g));
  ASSERT_FALSE(absurd.has_value());
  EXPECT_NE(absurd.error().text.find("comboLegsCount"), std::string::npos) << absurd.error().text;
}

TEST(DecodeMessage, Table) {
  struct Case {
    const char* fields;
    Incoming expected;
  } cases[] = {
      {"15|1|DU111,U222,", ManagedAccounts{{"DU111", "U222"}}},
      {"9|1|42", NextValidId{42}},
      {"4|2|-1|2104|Market data farm connection is OK:usfarm|",
       ErrorMessage{-1, 2104, "Market data farm connection is OK:usfarm", ""}},
      {"4|2|42|202|Order Canceled - reason:", ErrorMessage{42, 202, "Order Canceled - reason:", ""}},
      {"4|2|7|200|Caf\\u00e9|{\"x\":1}", ErrorMessage{7, 200, "Caf\xC3\xA9", "{\"x\":1}"}},
      {"61|3|DU1234567|76792991|TSLA|STK||0.0|||NASDAQ|USD|TSLA|NMS|-500|196.77",
       PositionMessage{"DU1234567",
                       Contract{76792991, "TSLA", "STK", "", 0, "", "", "NASDAQ", "", "USD", "TSLA", "NMS"}, -500,
                       196.77}},
      {"62|1", PositionEnd{}},
      {"63|1|9001|DU1234567|NetLiquidation|100000.00|USD",
       AccountSummaryRow{9001, "DU1234567", "NetLiquidation", "100000.00", "USD"}},
      {"64|1|9001", AccountSummaryEnd{9001}},
      {"94|9002|12.5|-3.25|7.0", PnlMessage{9002, 12.5, -3.25, 7.0}},
      {"94|9002|12.5|1.7976931348623157E308|1.7976931348623157E308",
       PnlMessage{9002, 12.5, std::nullopt, std::nullopt}},
      {"3|5|Filled|100|0|201.94|600745656|0|201.94|100||0",
       OrderStatusMessage{5, "Filled", 100, 0, 201.94, 600745656, 0, 201.94, 100, "", 0}},
      {"53|1", OpenOrderEnd{}},
      {"79|9003|2|265598|AAPL|STK|NASDAQ|USD|4|CFD|OPT|IOPT|WAR|APPLE INC||38708077|AAPL|STK|MEXI|MXN|0|APPLE INC|",
       SymbolSamples{
           9003,
           {ContractDescription{265598, "AAPL", "STK", "NASDAQ", "USD", {"CFD", "OPT", "IOPT", "WAR"}, "APPLE INC", ""},
            ContractDescription{38708077, "AAPL", "STK", "MEXI", "MXN", {}, "APPLE INC", ""}}}},
      {"79|9003|0", SymbolSamples{9003, {}}},
      {"52|1|9004", ContractDetailsEnd{9004}},
      {"1|6|1001|1|185.50|300|1", TickPrice{1001, 1, 185.5, 300, 1}},
      {"1|6|10025|1|-1.00||1", TickPrice{10025, 1, -1, std::nullopt, 1}},
      {"2|6|1001|8|123456", TickSize{1001, 8, 123456}},
      {"58|1|1001|3", MarketDataType{1001, 3}},
      {"46|6|1001|45|1712345678", Unhandled{46}},
      {"9999|x|y", Unhandled{9999}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    auto m = decode_message(payload(c.fields));
    ASSERT_TRUE(m.has_value()) << m.error().text;
    // Compares whole variants, so both the message type and its contents have to match.
    EXPECT_TRUE(*m == c.expected);
  }
}

TEST(DecodeMessage, ContractDetails) {
  const std::string fields =
      "10|9004|AAPL|STK||0||SMART|USD|AAPL|NMS|NMS|265598|0.01||ACTIVETIM,AD|SMART,AMEX|1|0|APPLE INC|NASDAQ||"
      "Technology|Computers|Computers|US/Eastern|20250324:0400-20250324:2000;20250325:CLOSED;|"
      "20250324:0930-20250324:1600|||1|ISIN|US0378331005|1|||26,26||COMMON|0.0001|0.0001|100";
  auto m = decode_message(payload(fields));
  ASSERT_TRUE(m.has_value()) << m.error().text;
  const auto& d = std::get<ContractDetailsMessage>(*m);
  EXPECT_EQ(d.req_id, 9004);
  EXPECT_EQ(d.contract.con_id, 265598);
  EXPECT_EQ(d.contract.symbol, "AAPL");
  EXPECT_EQ(d.contract.sec_type, "STK");
  EXPECT_EQ(d.contract.currency, "USD");
  EXPECT_EQ(d.contract.primary_exchange, "NASDAQ");
  EXPECT_EQ(d.contract.multiplier, "");
  EXPECT_EQ(d.min_tick, 0.01);
  EXPECT_EQ(d.long_name, "APPLE INC");
  // Sessions are split at semicolons, and the one at the end of the input doesn't produce an empty
  // third entry.
  EXPECT_EQ(d.trading_hours, (std::vector<std::string>{"20250324:0400-20250324:2000", "20250325:CLOSED"}));
  EXPECT_EQ(d.min_size, 0.0001);
  EXPECT_EQ(d.size_increment, 0.0001);

  // An option with two secIds; and a message that ends after the hours (no size rules).
  const std::string option =
      "10|9005|AAPL|OPT|20261218|200|C|SMART|USD|AAPL  261218C00200000|AAPL|AAPL|600000001|0.01|100|LMT|SMART|1|265598|"
      "AAPL 18DEC26 200 C||202612||||US/Eastern|20261214:0930-20261214:1600|20261214:0930-20261214:1600|||2|ISIN|X|"
      "CUSIP|Y|2|AAPL|STK|32|20261218||1|1|1";
  // The count of 2 before ISIN and CUSIP means two pairs, against one in the stock above. The size
  // rules at the end are found only if the decoder steps over exactly that many.
  auto o = decode_message(payload(option));
  ASSERT_TRUE(o.has_value()) << o.error().text;
  EXPECT_EQ(std::get<ContractDetailsMessage>(*o).min_size, 1);
  EXPECT_EQ(std::get<ContractDetailsMessage>(*o).size_increment, 1);
  // Cuts the stock message right after its last trading session. The fields that remain are
  // complete, so this must decode, with the size increment left empty.
  auto short_form = decode_message(payload(fields.substr(0, fields.find("|||1|ISIN"))));
  ASSERT_TRUE(short_form.has_value()) << short_form.error().text;
  EXPECT_FALSE(std::get<ContractDetailsMessage>(*short_form).size_increment.has_value());
}

TEST(DecodeMessage, BadInputIsAnErrorNotACrash) {
  const char* cases[] = {
      "",                               // no message id at all
      "x|1",                            // id not a number
      "3|5|Filled|1OO|0|0|1|0|0|1||0",  // filled not a number
      "61|3|DU1|1|X",                   // position cut short
      "79|1|-1",                        // negative count
      "79|1|2|1|A|STK|X|USD|0|d|",      // second entry missing
      "94|abc|1|2|3",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // The empty case also asks payload() to leave out the final NUL. With it, the input would be
    // one empty field and not zero bytes.
    EXPECT_FALSE(decode_message(payload(c, std::string_view(c).empty())).has_value());
  }
  // A payload whose last field lacks its NUL.
  EXPECT_FALSE(decode_message(payload("9|1|42", true)).has_value());
}

TEST(DecodeServerHello, VersionAndTime) {
  // The greeting has no message id: the version comes first, then the time, whose spaces and zone
  // name are kept as they are.
  auto h = decode_server_hello(payload("176|20250415 19:38:30 China Standard Time"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->server_version, 176);
  EXPECT_EQ(h->connection_time, "20250415 19:38:30 China Standard Time");
  // The version must be a plain number, so a leading letter isn't skipped.
  EXPECT_FALSE(decode_server_hello(payload("v176")).has_value());
}

}  // namespace
}  // namespace ostrevan::ibkr::tws
