// The cookie store of the Windows HTTP agent: the browser rules for domain, path, expiry, Secure and
// replacement, and the dates servers write.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <date/date.h>

#include "dxtrade/platform/cookie_store.hpp"

namespace ostrevan::dxtrade {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A fixed moment, 10:00 UTC on 2 March 2026, is passed to both record and header_for. The expiry
// cases therefore give the same result whenever the tests run: 1970 lies before it and 2031 after
// it.
const Clock::time_point t0 = Clock::time_point(date::sys_days(date::year{2026} / 3 / 2)) + 10h;

// The response URL decides what may be stored and the request URL decides what is sent back, so
// each case names both. An empty expected text covers a cookie that was refused, deleted or
// expired as well as one that is stored but does not match the request.
TEST(CookieStore, WhichRequestsACookieGoesWith) {
  struct Case {
    const char* name;
    const char* set_url;
    const char* set_cookie;
    const char* request_url;
    const char* expected;
  };
  const Case cases[] = {
      {"host only", "https://trade.example.com/", "a=1", "https://trade.example.com/api", "a=1"},
      {"host only, not a subdomain", "https://example.com/", "a=1", "https://trade.example.com/", ""},
      {"domain attribute covers subdomains", "https://example.com/", "a=1; Domain=.Example.com",
       "https://trade.example.com/", "a=1"},
      {"domain of another site is refused", "https://trade.example.com/", "a=1; Domain=other.com", "https://other.com/",
       ""},
      {"a single-label domain is refused", "https://trade.example.com/", "a=1; Domain=com", "https://x.com/", ""},
      {"an IP address names itself only", "http://127.0.0.1:8080/", "a=1", "http://127.0.0.1:9090/x", "a=1"},
      {"path attribute", "https://h.example/", "a=1; Path=/api", "https://h.example/apix", ""},
      {"path below a slash", "https://h.example/", "a=1; Path=/api", "https://h.example/api/orders", "a=1"},
      {"default path is the folder", "https://h.example/api/auth/login", "a=1", "https://h.example/api/auth/x", "a=1"},
      {"default path excludes other folders", "https://h.example/api/auth/login", "a=1", "https://h.example/api/x", ""},
      {"secure only over https", "https://h.example/", "a=1; Secure", "http://h.example/", ""},
      {"secure over wss", "https://h.example/", "a=1; Secure; HttpOnly", "wss://h.example/client", "a=1"},
      {"max-age zero deletes at once", "https://h.example/", "a=1; Max-Age=0", "https://h.example/", ""},
      {"expired date", "https://h.example/", "a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT", "https://h.example/", ""},
      {"future date", "https://h.example/", "a=1; Expires=Wed, 01-Jan-2031 00:00:00 GMT", "https://h.example/", "a=1"},
      {"max-age wins over expires", "https://h.example/", "a=1; Expires=Thu, 01 Jan 1970 00:00:00 GMT; Max-Age=60",
       "https://h.example/", "a=1"},
      {"no equals sign is skipped", "https://h.example/", "flag", "https://h.example/", ""},
      {"value keeps its equals signs", "https://h.example/", " tok = a=b== ; Path=/", "https://h.example/",
       "tok=a=b=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an empty store, since many cases reuse the same host and cookie name
    // and would otherwise see each other's cookies.
    CookieStore store;
    store.record(c.set_url, {c.set_cookie}, t0);
    EXPECT_EQ(store.header_for(c.request_url, t0), c.expected);
  }
}

// The steps build on one store, so each expected header depends on all the recordings before it.
TEST(CookieStore, ReplacementExpiryAndSendingOrder) {
  CookieStore store;
  const std::string url = "https://h.example/api/orders";
  // All three cookies carry the same time t0, so the clock cannot order first and second; the
  // order in which they were recorded does.
  store.record(url, {"first=1; Path=/", "deep=d; Path=/api", "second=2; Path=/"}, t0);
  // Longer paths first, then the older cookie first.
  EXPECT_EQ(store.header_for(url, t0), "deep=d; first=1; second=2");
  // Same name, domain and path: replaced in place (it keeps its age); another path is another cookie.
  store.record(url, {"first=one; Path=/", "first=api; Path=/api"}, t0);
  // Both /api cookies lead, deep before the newer first=api. Among the / cookies, first=one still
  // precedes second, because replacing the value did not make the cookie newer.
  EXPECT_EQ(store.header_for(url, t0), "deep=d; first=api; first=one; second=2");
  // A deletion of one of them leaves the other.
  store.record(url, {"first=gone; Path=/api; Max-Age=-1"}, t0);
  // The negative Max-Age removes only the cookie whose name and path both match, first under /api.
  EXPECT_EQ(store.header_for(url, t0), "deep=d; first=one; second=2");
  // Max-Age runs out.
  store.record(url, {"short=s; Path=/; Max-Age=30"}, t0);
  // The two checks lie one second either side of the 30 second lifetime; the exact moment of
  // expiry is not pinned down.
  EXPECT_NE(store.header_for(url, t0 + 29s).find("short=s"), std::string::npos);
  EXPECT_EQ(store.header_for(url, t0 + 31s).find("short=s"), std::string::npos);
  // The expired cookie no longer counts; deep, first and second remain.
  EXPECT_EQ(store.size(), 3u);
}

TEST(CookieStore, DatesAsServersWriteThem) {
  const auto expected = Clock::time_point(date::sys_days(date::year{1994} / 11 / 6)) + 8h + 49min + 37s;
  // All four spellings must give the same instant. The two-digit year 94 means 1994, the weekday
  // may be missing, and the month name may be in lower case.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "06 nov 1994 08:49:37"}) {
    SCOPED_TRACE(text);
    const auto parsed = parse_cookie_date(text);
    // This must stop the test on failure, because the next line dereferences the optional.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, expected);
  }
  // Impossible dates are refused, not rolled forward: 31 February does not become 3 March, and
  // hour 25 does not become 01:00 on the next day.
  for (const char* text : {"", "tomorrow", "Sun, 31 Feb 2026 08:00:00 GMT", "Sun, 06 Nov 1994 25:00:00 GMT"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_cookie_date(text));
  }
}

}  // namespace
}  // namespace ostrevan::dxtrade
