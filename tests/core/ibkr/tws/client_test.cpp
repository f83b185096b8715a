// Our TWS client against the fake gateway on loopback: handshake and version range, several requests in
// flight from several threads, notices versus failures, and the end of everything when the connection or the
// last client handle goes.
#include "ibkr/tws/client.hpp"
#include "ibkr/tws/connection.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_tws_process.hpp"

namespace ostrevan::ibkr::tws {
namespace {

using namespace std::chrono_literals;
using test::FakeTwsProcess;

// Generous bounds: a passing test never waits them out, a hang fails instead of blocking the suite.
constexpr auto bound = 20s;

// Failure is recorded with a non-fatal EXPECT and a null pointer comes back, because an ASSERT
// can't be used in a function that returns a value. Callers therefore have to ASSERT on the handle
// before they use it.
std::shared_ptr<TwsClient> connect_to(const FakeTwsProcess& tws, std::int32_t client_id = 2001) {
  auto c = TwsClient::connect("127.0.0.1", std::to_string(tws.port()), client_id, ClientOptions{30s, 0ms});
  EXPECT_TRUE(c.has_value()) << c.error().text;
  return c ? *c : nullptr;
}

TEST(TwsClient, HandshakeAccountsAndOrderIds) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--next-order-id", "40"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws);
  ASSERT_TRUE(client);
  EXPECT_EQ(client->server_version(), 176);
  EXPECT_FALSE(client->connection_time().empty());
  auto accounts = client->managed_accounts();
  ASSERT_TRUE(accounts.has_value()) << accounts.error().text;
  EXPECT_EQ(*accounts, (std::vector<std::string>{"DU1234567", "U7654321"}));
  // The gateway was started with 40 as its next order id, so 40 is the floor. The second call must
  // give exactly the following number.
  const auto a = client->next_order_id();
  const auto b = client->next_order_id();
  EXPECT_GE(a, 40);
  EXPECT_EQ(b, a + 1);
  // What went out first: the version range, then START_API with our client id.
  const auto start = tws.requests_with_id("71");
  ASSERT_EQ(start.size(), 1u);
  EXPECT_EQ(start[0], (std::vector<std::string>{"71", "2", "2001", ""}));
}

TEST(TwsClient, RefusesAServerOutsideTheRange) {
  FakeTwsProcess tws({"--server-version", "175"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  // 175 is one below the lowest version accepted, so this probes the edge of the range. The whole
  // text is compared because it has to name both versions.
  auto c = TwsClient::connect("127.0.0.1", std::to_string(tws.port()), 2001);
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().text, "TWS/IB Gateway too old (server version 175, need 176)");
}

TEST(TwsClient, ConnectFailures) {
  {
    FakeTwsProcess tws({"--refuse-connection"});
    ASSERT_TRUE(tws.ok()) << tws.error();
    auto c = TwsClient::connect("127.0.0.1", std::to_string(tws.port()), 2001);
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().text.find("connection reset"), std::string::npos) << c.error().text;
  }
  {
    FakeTwsProcess tws;
    ASSERT_TRUE(tws.ok()) << tws.error();
    // This handle has to stay in scope while the second connect runs. It keeps client id 2001
    // occupied, which is what makes the gateway turn the second client away.
    auto first = connect_to(tws, 2001);
    auto second = TwsClient::connect("127.0.0.1", std::to_string(tws.port()), 2001);
    ASSERT_FALSE(second.has_value());
    EXPECT_NE(second.error().text.find("326"), std::string::npos) << second.error().text;
  }
  {
    FakeTwsProcess tws({"--silent"});
    ASSERT_TRUE(tws.ok()) << tws.error();
    // The first option bounds the wait for an answer. Half a second replaces the 30s of
    // connect_to, so the silent gateway is reported quickly.
    auto c = TwsClient::connect("127.0.0.1", std::to_string(tws.port()), 2001, ClientOptions{500ms});
    ASSERT_FALSE(c.has_value());
    EXPECT_NE(c.error().text.find("no answer from TWS/Gateway"), std::string::npos) << c.error().text;
  }
}

TEST(TwsClient, ManyRequestsInFlightFromSeveralThreads) {
  FakeTwsProcess tws(
      {"--quote-interval-ms", "0", "--delay-ms", "5", "--faults", R"({"summary_limit_counts_ids": true})"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws);
  ASSERT_TRUE(client);
  std::vector<std::future<std::string>> jobs;
  for (int t = 0; t < 4; ++t) {
    // Each worker captures its own copy of the shared handle. Problems are gathered as text, since
    // a fatal assertion inside the lambda would leave only the lambda and not the test. An empty
    // string means that all three rounds went well.
    jobs.push_back(std::async(std::launch::async, [client] {
      std::string out;
      for (int i = 0; i < 3; ++i) {
        auto p = client->positions();
        if (!p || p->size() != 4) out += "positions;";
        auto o = client->all_open_orders();
        if (!o || o->empty()) out += "orders;";
        auto s = client->account_summary("All", "NetLiquidation,$LEDGER:ALL");
        if (!s || s->empty()) out += "summary:" + (s ? std::string("empty") : s.error().text) + ";";
        auto d = client->contract_details(StockContract{"MSFT"});
        if (!d || d->size() != 1 || d->front().contract.symbol != "MSFT") out += "details;";
        auto m = client->matching_symbols("AAP");
        if (!m || m->empty()) out += "symbols;";
      }
      return out;
    }));
  }
  for (auto& j : jobs) {
    // Readiness is asserted first so that get() can't block on a stuck worker.
    ASSERT_EQ(j.wait_for(bound * 2), std::future_status::ready);
    EXPECT_EQ(j.get(), "");
  }
  // Summaries always went out under one request id, each followed by its cancel.
  const auto summaries = tws.requests_with_id("62");
  const auto cancels = tws.requests_with_id("63");
  // Four threads times three rounds gives 12 summaries. This one is an ASSERT because the loop
  // below reads summaries[0], which must exist. Field 2 holds the request id that is compared.
  ASSERT_EQ(summaries.size(), 12u);
  EXPECT_EQ(cancels.size(), 12u);
  for (const auto& s : summaries) EXPECT_EQ(s[2], summaries[0][2]);
}

TEST(TwsClient, SymbolSearchesSpacedBySecond) {
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  // Connects directly because connect_to sets the spacing between symbol searches to 0ms, while
  // this test needs 300ms.
  auto c = TwsClient::connect("127.0.0.1", std::to_string(tws.port()), 2001, ClientOptions{30s, 300ms});
  ASSERT_TRUE(c.has_value());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE((*c)->matching_symbols("A").has_value());
  const auto sent = tws.requests();
  std::vector<std::int64_t> times;
  for (const auto& r : sent) {
    // Entries lacking a kind or an id fall back to an empty string and are skipped, so only symbol
    // search messages contribute a time.
    if (r.value("kind", "") == "message" && r.value("id", "") == "81")
      times.push_back(r.value("mono_ns", std::int64_t{0}));
  }
  ASSERT_EQ(times.size(), 3u);
  // The limit is 250 ms in nanoseconds, 50 ms under the configured 300 ms, which leaves room for
  // jitter in when the messages are logged.
  EXPECT_GE(times[1] - times[0], 250'000'000);
  EXPECT_GE(times[2] - times[1], 250'000'000);
}

TEST(TwsClient, RequestFailuresNameTheRequest) {
  FakeTwsProcess tws({"--quote-interval-ms", "0"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws);
  ASSERT_TRUE(client);
  auto d = client->contract_details(StockContract{"NOPE"});
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().text, "TWS error 200: No security definition has been found for the request");
  // A search without matches is a success with an empty list, unlike the unknown contract above,
  // which is an error.
  auto m = client->matching_symbols("ZZZZZZ");
  ASSERT_TRUE(m.has_value()) << m.error().text;
  EXPECT_TRUE(m->empty());
}

TEST(TwsClient, DroppingTheLastHandleEndsEverythingThatWaits) {
  // The gateway stays silent on 9 (contract details) and 61 (positions), so both calls below keep
  // waiting until the connection ends.
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "0", "--faults", R"({"silent_on": [9, 61]})"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws);
  ASSERT_TRUE(client);
  auto pnl = client->pnl(client->next_request_id(), "DU1234567", "");
  ASSERT_TRUE(pnl.has_value());
  auto updates = client->order_updates();
  ASSERT_TRUE(updates.has_value());
  // The init-capture gives each task its own handle, so dropping the one in this test doesn't
  // destroy the client.
  auto hung_details =
      std::async(std::launch::async, [c = client] { return c->contract_details(StockContract{"AAPL"}).has_value(); });
  auto hung_positions = std::async(std::launch::async, [c = client] { return c->positions().has_value(); });
  // Both requests must have reached the gateway before the close. Otherwise the test might only
  // show that a request on a closed connection fails, not that a waiting one is released.
  ASSERT_TRUE(tws.wait_for_request("9"));
  ASSERT_TRUE(tws.wait_for_request("61"));
  // The P&L subscription delivers until the end ...
  auto first = (*pnl)->next_for(bound);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::holds_alternative<PnlMessage>(*first));
  // ... the two requests above still hold copies; let them finish by closing from here.
  client->connection().close("IBKR client disconnected");
  client.reset();
  ASSERT_EQ(hung_details.wait_for(bound), std::future_status::ready);
  ASSERT_EQ(hung_positions.wait_for(bound), std::future_status::ready);
  EXPECT_FALSE(hung_details.get());
  EXPECT_FALSE(hung_positions.get());
  // An empty result could also mean that the wait timed out, so ended() is checked too. The reason
  // has to be the exact text given to close().
  EXPECT_FALSE((*pnl)->next_for(bound).has_value());
  EXPECT_TRUE((*pnl)->ended());
  EXPECT_EQ((*pnl)->end_reason(), "IBKR client disconnected");
  EXPECT_TRUE((*updates)->ended());
}

TEST(TwsClient, LastHandleDropClosesTheSocket) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--pnl-interval-ms", "50"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws);
  ASSERT_TRUE(client);
  auto pnl = client->pnl(client->next_request_id(), "DU1234567", "");
  ASSERT_TRUE(pnl.has_value());
  // The reader uses only the subscription and holds no client handle, so the reset below really
  // drops the last one. Its next() has no time limit, so the loop can finish only when the stream
  // ends.
  auto reader = std::async(std::launch::async, [&] {
    int n = 0;
    while ((*pnl)->next()) ++n;
    return n;
  });
  // Makes sure the P&L subscription has arrived at the gateway before the handle goes.
  ASSERT_TRUE(tws.wait_for_request("92"));
  client.reset();  // the only handle
  ASSERT_EQ(reader.wait_for(bound), std::future_status::ready);
  // The gateway saw the connection end.
  const auto deadline = std::chrono::steady_clock::now() + bound;
  bool eof = false;
  // The gateway process notes the end of the connection in its own time, so its log is polled
  // every 20ms until the deadline instead of being read once.
  while (!eof && std::chrono::steady_clock::now() < deadline) {
    for (const auto& r : tws.requests()) eof = eof || r.value("kind", "") == "eof";
    if (!eof) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(eof);
}

TEST(TwsClient, GatewayHangsUpOrSendsGarbageMidRequest) {
  // The first four faults break the connection or the framing, so the pending request must fail.
  // The last three arrive in intact frames with unusable content, which costs one message but not
  // the connection.
  struct Case {
    const char* faults;
    bool request_fails;
  } cases[] = {
      {R"({"close_on": 61})", true},
      {R"({"close_on": 61, "close_mode": "partial"})", true},
      {R"({"bad_frame_on": 61, "bad_frame": "truncated"})", true},
      {R"({"bad_frame_on": 61, "bad_frame": "oversized"})", true},
      {R"({"bad_frame_on": 61, "bad_frame": "missing_fields"})", false},
      {R"({"bad_frame_on": 61, "bad_frame": "non_numeric"})", false},
      {R"({"bad_frame_on": 61, "bad_frame": "unknown_id"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.faults);
    FakeTwsProcess tws({"--quote-interval-ms", "0", "--faults", c.faults});
    ASSERT_TRUE(tws.ok()) << tws.error();
    auto client = connect_to(tws);
    ASSERT_TRUE(client);
    // Run on another thread so that a call that never returns shows up as a missed bound.
    auto got = std::async(std::launch::async, [client] { return client->positions(); });
    ASSERT_EQ(got.wait_for(bound), std::future_status::ready);
    auto positions = got.get();
    EXPECT_EQ(!positions.has_value(), c.request_fails);
    if (!c.request_fails) {
      // The spoiled message was dropped and the stream goes on.
      EXPECT_TRUE(client->is_connected());
      auto again = client->managed_accounts();
      EXPECT_TRUE(again.has_value());
    } else {
      EXPECT_FALSE(client->is_connected());
      // Once the connection is gone, a new request must return an error as well, not wait for an
      // answer that can't come.
      auto later = client->managed_accounts();
      EXPECT_FALSE(later.has_value());
    }
  }
}

}  // namespace
}  // namespace ostrevan::ibkr::tws
