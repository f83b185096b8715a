// The pure pieces of the HTTP session and the REST operations: base URL rules, stream URL, query values,
// cookie jar, CSRF scrape, header sets, request ids and request bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "dxtrade/platform/cookie_jar.hpp"
#include "dxtrade/platform/csrf.hpp"
#include "dxtrade/platform/headers.hpp"
#include "dxtrade/platform/request_bodies.hpp"
#include "dxtrade/platform/url.hpp"

namespace ostrevan::dxtrade {
namespace {

// Fills the whole span the caller passes with one byte value, so the code that draws randomness
// yields the same id on each run. The lambda keeps its own copy of the value and can outlive this
// call.
RandomSource fixed_bytes(std::uint8_t value) {
  return [value](std::span<std::uint8_t> out) { std::memset(out.data(), value, out.size()); };
}

TEST(BaseUrl, TrailingSlashesAndSafeScheme) {
  // However many slashes end the URL, they all go. Paths such as "/client/connector" start with
  // their own slash, so one left here would double it.
  EXPECT_EQ(trim_base_url("https://x.example.com///"), "https://x.example.com");
  EXPECT_EQ(trim_base_url("https://x.example.com"), "https://x.example.com");

  struct Case {
    const char* url;
    bool accepted;
  } cases[] = {
      {"https://trade.example.com", true},
      {"https://127.0.0.1:8443", true},
      {"http://127.0.0.1:8080", true},
      {"http://127.8.9.10", true},
      {"http://localhost:1", true},
      {"http://LOCALHOST", true},
      {"http://[::1]:9000", true},
      {"http://trade.example.com", false},
      {"http://10.0.0.1", false},
      {"http://128.0.0.1", false},
      {"http://[::2]", false},
      {"trade.example.com", false},
      {"ftp://127.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto r = check_base_url(c.url);
    EXPECT_EQ(static_cast<bool>(r), c.accepted);
    if (!r) {
      // A refusal must name the accepted scheme, so the person who typed the URL can see what to
      // change.
      EXPECT_NE(r.error().find("https://"), std::string::npos);
    }
  }
}

TEST(StreamUrl, SchemeAndQuery) {
  // The expected text is compared byte for byte, so the order of the parameters counts too. The
  // space in the content type is written "+" here, while encode_query_value below writes "%20";
  // the two are not interchangeable in this test.
  const std::string query =
      "/client/connector?X-Atmosphere-tracking-id=0&X-Atmosphere-Framework=2.3.2-javascript"
      "&X-Atmosphere-Transport=websocket&X-Atmosphere-TrackMessageSize=true"
      "&Content-Type=text%2Fx-gwt-rpc%3B+charset%3DUTF-8&X-atmo-protocol=true&sessionState=dx-new&guest-mode=false";
  EXPECT_EQ(stream_url("https://t.example.com"), "wss://t.example.com" + query);
  EXPECT_EQ(stream_url("http://127.0.0.1:81"), "ws://127.0.0.1:81" + query);
  // A scheme in any case passes the base-URL check, so it must map too.
  EXPECT_EQ(stream_url("HTTPS://t.example.com"), "wss://t.example.com" + query);
  EXPECT_EQ(stream_url("Http://127.0.0.1:81"), "ws://127.0.0.1:81" + query);

  // The parts overlap on purpose: authority keeps the port as written, host drops it, and target
  // holds the path together with its query, ready for a request line.
  auto parts = parse_url("wss://t.example.com:8443/base/client/connector?a=1");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->host, "t.example.com");
  EXPECT_EQ(parts->port, 8443);
  EXPECT_EQ(parts->authority, "t.example.com:8443");
  EXPECT_EQ(parts->target, "/base/client/connector?a=1");
  // The brackets of an IPv6 literal belong to the URL syntax and are removed from host.
  // Dereferencing the result without a check relies on these two URLs parsing.
  EXPECT_EQ(parse_url("ws://[::1]/x")->host, "::1");
  // Without a port in the URL, wss falls back to 443.
  EXPECT_EQ(parse_url("wss://h")->port, 443);
  EXPECT_FALSE(parse_url("not a url"));
}

TEST(QueryValue, PercentEncodesEverythingButUnreserved) {
  // An ampersand left bare would end the value and start a new parameter, hence "%26".
  EXPECT_EQ(encode_query_value("A&B C"), "A%26B%20C");
  EXPECT_EQ(encode_query_value("a-b.c_d~e"), "a-b.c_d~e");
  EXPECT_EQ(encode_query_value("x=1+2/3?#"), "x%3D1%2B2%2F3%3F%23");
  // Encoding works on bytes, not characters: the two UTF-8 bytes of one accented letter become two
  // escapes, with upper-case hex digits.
  EXPECT_EQ(encode_query_value("\xC3\xA9"), "%C3%A9");
  EXPECT_EQ(encode_query_value(""), "");
}

TEST(CookieJar, StoringRules) {
  CookieJar jar;
  // Six strings leave four entries: the second JSESSIONID replaces the first, and "flag" has no
  // "=" and is skipped. Attributes after the first ";" never become entries.
  jar.store({"JSESSIONID=ABC.node1; Path=/; HttpOnly", " DXTFID = \"0123456789abcdef\" ; Secure", "flag; Path=/",
             "JSESSIONID=DEF.node2", "empty=", "a=b=c"});
  const auto& e = jar.entries();
  EXPECT_EQ(e.size(), 4u);
  EXPECT_EQ(e.at("JSESSIONID"), "DEF.node2");  // the later one wins
  // Blanks around name and value are trimmed, but the quotes are part of the value and must go
  // back to the server unchanged.
  EXPECT_EQ(e.at("DXTFID"), "\"0123456789abcdef\"");
  EXPECT_EQ(e.at("empty"), "");
  // Only the first "=" separates name from value, so "a=b=c" stores "b=c" under "a". Cutting at
  // the last one would give the name "a=b".
  EXPECT_EQ(e.at("a"), "b=c");
  EXPECT_EQ(e.count("flag"), 0u);

  CookieJar one;
  EXPECT_EQ(one.header_value(), "");
  one.store({"k=v"});
  EXPECT_EQ(one.header_value(), "k=v");
  one.store({"m=n"});
  // The jar promises no order between cookies, so both orders pass; what is fixed is the "; "
  // between pairs and none at the ends.
  const std::string two = one.header_value();
  EXPECT_TRUE(two == "k=v; m=n" || two == "m=n; k=v") << two;
}

// Which cookies of a reply the jar keeps for the platform: those a browser would send to the platform's host.
// Ports play no part (RFC 6265 8.5); another host's cookies are not the platform's.
TEST(CookieJar, KeepsWhatABrowserWouldSendToThePlatform) {
  const std::string platform = "https://trade.example.com";
  // A cookie without a Domain belongs to the replying host alone. With one, the Domain must cover
  // both the replying host and the platform's host, ignoring case and a leading dot:
  // login.example.com may set ".Example.com" for trade.example.com. The match falls on whole
  // labels, so "ample.com" fails although trade.example.com ends in those letters.
  struct Case {
    const char* name;
    const char* reply_url;
    const char* set_cookie;
    bool kept;
  } cases[] = {
      {"the platform's own reply", "https://trade.example.com/api/auth/login", "s=1; Path=/", true},
      {"the platform's host on another port", "https://trade.example.com:8443/login", "s=1", true},
      {"the host in another case", "https://TRADE.Example.com/login", "s=1", true},
      {"another host", "https://sso.example.net/done", "s=1", false},
      {"a sibling host without a Domain", "https://login.example.com/done", "s=1", false},
      {"a sibling host for the whole domain", "https://login.example.com/done", "s=1; Domain=.Example.com", true},
      {"a Domain the reply's host is not in", "https://sso.example.net/done", "s=1; Domain=example.com", false},
      {"the platform's reply naming another domain", "https://trade.example.com/login", "s=1; Domain=other.com", false},
      {"a Domain that is only a suffix of the name", "https://trade.example.com/login", "s=1; domain=ample.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh jar for each row, otherwise an "s" kept by an earlier row would make a refused one
    // look accepted.
    CookieJar jar;
    jar.store({c.set_cookie}, c.reply_url, platform);
    EXPECT_EQ(jar.entries().count("s"), c.kept ? 1u : 0u);
  }
  // An address host matches only itself: a Domain cannot widen it.
  CookieJar ip;
  ip.store({"s=1; Domain=0.0.1"}, "http://127.0.0.1:9000/", "http://127.0.0.1:8000");
  EXPECT_TRUE(ip.entries().empty());
  ip.store({"s=1"}, "http://127.0.0.1:9000/", "http://127.0.0.1:8000");
  EXPECT_EQ(ip.entries().count("s"), 1u);
}

TEST(Csrf, Scrape) {
  // The token is the first content value that follows name="csrf". In the second row the content
  // standing before the name is ignored, and the search runs on into the next tag to find "after".
  // With no marker, no content or no closing quote the result is empty, never a partial token.
  struct Case {
    const char* page;
    const char* token;
  } cases[] = {
      {R"(<meta id="csrf-token" name="csrf" content="tok-123">)", "tok-123"},
      {R"(<meta content="before" name="csrf"><meta content="after">)", "after"},
      {R"(<meta name="csrf" content="first"><meta name="csrf" content="second">)", "first"},
      {R"(<meta name="csrf">)", ""},
      {R"(<meta name="csrf" content="unterminated)", ""},
      {R"(<meta name="other" content="x">)", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    EXPECT_EQ(scrape_csrf_token(c.page), c.token);
  }
}

TEST(Headers, RestSetOrderAndValues) {
  // Empty token, tracking id and cookie still leave their headers in the list, so the sixteen
  // names and their positions do not depend on the session's state. The indexes used below rely on
  // that.
  const HeaderList h = rest_headers("https://b.example", "", "", "");
  std::vector<std::string> names;
  for (const auto& x : h) names.push_back(x.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "Accept", "Accept-Language", "Accept-Encoding",
                                             "X-Requested-With", "X-CSRF-Token", "X-Atmosphere-tracking-id",
                                             "Sec-CH-UA", "Sec-CH-UA-Mobile", "Sec-CH-UA-Platform", "Sec-Fetch-Dest",
                                             "Sec-Fetch-Mode", "Sec-Fetch-Site", "Origin", "Referer", "Cookie"}));
  EXPECT_EQ(h[7].value, "\"Not(A:Brand\";v=\"99\", \"Google Chrome\";v=\"133\", \"Chromium\";v=\"133\"");
  EXPECT_EQ(h[13].value, "https://b.example");
  // Referer is the origin plus a slash, whereas Origin carries none.
  EXPECT_EQ(h[14].value, "https://b.example/");

  // A null token drops the X-CSRF-Token header altogether, unlike the empty string above, which
  // keeps it. This is the form used before a token is known.
  const HeaderList login = script_headers("https://b.example", nullptr, "a=b");
  EXPECT_EQ(login.size(), 14u);
  EXPECT_EQ(login.back(), (HttpHeader{"Cookie", "a=b"}));
  for (const auto& x : login) EXPECT_NE(x.name, "X-CSRF-Token");
}

TEST(RequestId, FormAndNumber) {
  // All-zero bytes with the version and variant bits set are 0x...4000_8000... = 9352 after mod 9000 + 1000.
  EXPECT_EQ(order_request_id(fixed_bytes(0x00), "trk"), "gwt-uid-9352-trk");
  // The stamped bytes read ffffffff-ffff-4fff-bfff-ffffffffffff; as one 128-bit number that leaves
  // 2055 after mod 9000, and adding 1000 gives 3055. An empty suffix keeps its dash.
  EXPECT_EQ(order_request_id(fixed_bytes(0xFF), ""), "gwt-uid-3055-");
  EXPECT_EQ(close_request_id(fixed_bytes(0x00)), "gwt-uid-9352-00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(uuid_text(random_uuid_bytes(fixed_bytes(0xFF))), "ffffffff-ffff-4fff-bfff-ffffffffffff");

  const auto random = system_random();
  const std::string a = close_request_id(random);
  const std::string b = close_request_id(random);
  EXPECT_NE(a, b);
  // Thirteen characters of prefix, number and dashes plus a 36-character UUID make 49. It must be
  // an ASSERT, because the fixed offsets below read into the string.
  ASSERT_EQ(a.size(), std::string("gwt-uid-1234-").size() + 36);
  // "gwt-uid-" is eight characters long, so the number sits at 8 to 11. Mod 9000 plus 1000 keeps
  // it at four digits, from 1000 to 9999.
  const int n = std::stoi(a.substr(8, 4));
  EXPECT_GE(n, 1000);
  EXPECT_LE(n, 9999);
  EXPECT_EQ(a[8 + 4 + 1 + 14], '4');  // version nibble
}

TEST(InstrumentId, Parse) {
  // The whole text must be a number: one optional sign, then digits, within the signed 64-bit
  // range. One past the largest value is refused rather than wrapped or clamped, and "+-1" catches
  // a parser that strips the plus and then accepts a second sign.
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
  } cases[] = {
      {"12345", 12345},
      {"+7", 7},
      {"-3", -3},
      {"0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"12a", std::nullopt},
      {" 12", std::nullopt},
      {"12 ", std::nullopt},
      {"+-1", std::nullopt},
      {"++1", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_instrument_id(c.text), c.value);
  }
}

TEST(OrderBody, ExactText) {
  struct Case {
    const char* name;
    OrderTicket order;
    const char* body;
  };
  // Builds a day order for AAPL; leaving out the effect or the instrument leaves those fields
  // unset, which shows what the body does by default.
  auto ticket = [](OrderSide side, OrderType type, double q, std::optional<double> price,
                   std::optional<PositionEffect> effect = std::nullopt,
                   std::optional<std::string> instrument = std::nullopt) {
    OrderTicket t;
    t.symbol = "AAPL";
    t.instrument_id = std::move(instrument);
    t.side = side;
    t.type = type;
    t.quantity = q;
    t.price = price;
    t.time_in_force = TimeInForce::day;
    t.position_effect = effect;
    return t;
  };
  const auto buy = OrderSide::buy, sell = OrderSide::sell;
  const auto market = OrderType::market, limit = OrderType::limit;
  // The side alone decides the sign of the quantity: sell 100 gives -100, buy -3 gives 3. A zero
  // sell is "0.0", without a minus. Whole quantities drop the fraction while a whole price keeps
  // it (150.0). The limit price is sent only for a limit order that has one, an unset effect
  // becomes OPENING, and the keys stand in alphabetical order.
  Case cases[] = {
      {"sell 100 market: a price given with it is not sent", ticket(sell, market, 100, 150.0),
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"MARKET","quantity":-100,"requestId":"gwt-uid-1234-t","timeInForce":"DAY"})"},
      {"buy 100.5 limit whole price", ticket(buy, limit, 100.5, 150.0, PositionEffect::closing, "12345"),
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"instrumentId":12345,"positionEffect":"CLOSING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":150.0,"orderSide":"BUY","orderType":"LIMIT","quantity":100.5,"requestId":"gwt-uid-1234-t","timeInForce":"DAY"})"},
      {"an instrument id that is no integer is left out", ticket(buy, limit, 100, 0.1, std::nullopt, "12a"),
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"limitPrice":0.1,"orderSide":"BUY","orderType":"LIMIT","quantity":100,"requestId":"gwt-uid-1234-t","timeInForce":"DAY"})"},
      {"a negative buy gives the magnitude", ticket(buy, market, -3, std::nullopt),
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"BUY","orderType":"MARKET","quantity":3,"requestId":"gwt-uid-1234-t","timeInForce":"DAY"})"},
      {"zero quantity and limit without price", ticket(sell, limit, 0, std::nullopt, std::nullopt, "-3"),
       R"({"accountId":"ACC-1","directExchange":false,"legs":[{"instrumentId":-3,"positionEffect":"OPENING","ratioQuantity":1,"symbol":"AAPL"}],"orderSide":"SELL","orderType":"LIMIT","quantity":0.0,"requestId":"gwt-uid-1234-t","timeInForce":"DAY"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(order_body(c.order, "ACC-1", "gwt-uid-1234-t"), c.body);
  }
  // rfind with position 0 can match only at the start, so this is a prefix test. An empty account
  // id is still written, not left out.
  EXPECT_EQ(order_body(ticket(buy, market, 1, std::nullopt), "", "r").rfind(R"({"accountId":"",)", 0), 0u);
  OrderTicket gtc = ticket(buy, limit, 1, 2.5);
  gtc.time_in_force = TimeInForce::gtc;
  EXPECT_NE(order_body(gtc, "ACC-1", "r").find(R"("timeInForce":"GTC")"), std::string::npos);
}

TEST(OtherBodies, ExactText) {
  EXPECT_EQ(
      close_position_body(std::string("ACC-1"), "PC-9", "AAPL", "gwt-uid-1000-u"),
      R"({"positionKey":{"accountId":"ACC-1","positionCode":"PC-9","symbol":"AAPL"},"requestId":"gwt-uid-1000-u"})");
  // Here a missing account id removes the key, so an empty string and no value are different
  // things to the caller.
  EXPECT_EQ(close_position_body(std::nullopt, "PC-9", "AAPL", "r"),
            R"({"positionKey":{"positionCode":"PC-9","symbol":"AAPL"},"requestId":"r"})");
  // Symbols keep the caller's order; MSFT stays ahead of AAPL.
  EXPECT_EQ(instruments_subscription_body({"MSFT", "AAPL"}), R"({"instruments":["MSFT","AAPL"]})");
  EXPECT_EQ(market_data_subscription_body({"MSFT", "AAPL"}),
            R"({"symbolsToAdd":["MSFT","AAPL"],"symbolsToRemove":[]})");
  // An empty list must come out as "[]" and not as null or a missing key.
  EXPECT_EQ(instruments_subscription_body({}), R"({"instruments":[]})");
  EXPECT_EQ(market_data_subscription_body({}), R"({"symbolsToAdd":[],"symbolsToRemove":[]})");
}

}  // namespace
}  // namespace ostrevan::dxtrade
