// Message pacing against the fake gateway holding clients to the workstation's 50 messages a second
// (error 100, and the connection dropped at the third violation): a burst arrives whole, never above the rate
// in any second, with its orders ahead of the waiting quote subscriptions, through the pacer and, with the
// pacer off, through the connection's own burst limit.
#include "ibkr/tws/client.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "ibkr/connect.hpp"
#include "support/fake_tws_process.hpp"
#include "support/order_tickets.hpp"

namespace ostrevan::ibkr::tws {
namespace {

using namespace std::chrono_literals;
using test::FakeTwsProcess;

// Deadline for wait_until and for each order's future. At 50 messages a second the 151st message
// of a 200-quote burst cannot arrive until three seconds after the first, so this leaves ample
// slack for a slow machine.
constexpr auto bound = 30s;
// Passed to the fake gateway through --faults. The tests compare busiest_second with the same 50,
// so change both together.
constexpr const char* rate_limit = R"({"max_messages_per_second": 50})";
const char* const symbols[] = {"AAPL", "MSFT", "TSLA", "SPY", "AMZN", "NVDA", "AMD", "GME"};

// Returns null after recording a failure, so a caller must assert the pointer before using it. A
// null pacer means the client runs without one.
std::shared_ptr<TwsClient> connect_to(const FakeTwsProcess& tws, std::shared_ptr<OutboundPacer> pacer) {
  ClientOptions options;
  options.symbol_search_spacing = 0ms;
  auto c = TwsClient::connect("127.0.0.1", std::to_string(tws.port()), 2001, options, std::move(pacer));
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(c.has_value()) << c.error().text;
  return c ? *c : nullptr;
}

// Polls every 20 ms. The condition is tested before the clock, so it runs at least once, and false
// means the deadline passed with it still unmet.
template <class F>
bool wait_until(F done) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The received API messages, in arrival order.
std::vector<nlohmann::json> messages(const FakeTwsProcess& tws) {
  std::vector<nlohmann::json> out;
  for (const auto& r : tws.requests()) {
    if (r.value("kind", "") == "message") out.push_back(r);
  }
  return out;
}

// Largest number of messages in any window of one second, found by sliding two indexes over the
// sorted arrival times. The window is half-open: with arrivals at 0, 0.4 and 1.0 s the last one
// pushes out the first, and the result is 2. An empty list gives 0.
std::size_t busiest_second(const std::vector<nlohmann::json>& received) {
  std::vector<std::int64_t> t;
  for (const auto& r : received) t.push_back(r.value("mono_ns", std::int64_t{0}));
  std::sort(t.begin(), t.end());
  std::size_t best = 0;
  for (std::size_t i = 0, j = 0; j < t.size(); ++j) {
    while (t[j] - t[i] >= 1'000'000'000) ++i;
    // The index i cannot pass j, because the difference is zero when they meet, so this count is
    // at least 1.
    best = std::max(best, j - i + 1);
  }
  return best;
}

// Cycles through the eight symbols and stops at the first refused subscription. A failure
// therefore shows up as a short vector, which is why callers check its size.
std::vector<std::unique_ptr<Subscription>> subscribe_burst(TwsClient& client, int count) {
  auto sink = client.make_sink();
  std::vector<std::unique_ptr<Subscription>> subs;
  for (int i = 0; i < count; ++i) {
    auto s = client.market_data(client.next_request_id(), StockContract{symbols[i % 8]}, sink);
    if (!s) break;
    subs.push_back(std::move(*s));
  }
  return subs;
}

TEST(TwsPacing, WithThePacerOffABurstStillStaysUnderTheRate) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--empty", "--faults", rate_limit});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws, nullptr);
  ASSERT_TRUE(client);
  constexpr int quotes = 120;
  auto subs = subscribe_burst(*client, quotes);
  ASSERT_EQ(subs.size(), static_cast<std::size_t>(quotes));
  // An order sent while most of the burst waits goes ahead of it.
  auto placed = client->place_next_order(contract_of(StockContract{"AAPL"}),
                                         ostrevan::test::ticket("AAPL", OrderSide::buy, 1, 1.00), "DU1234567");
  ASSERT_TRUE(placed.has_value()) << placed.error().text;

  ASSERT_TRUE(wait_until([&] { return tws.requests_with_id("1").size() == quotes; }))
      << tws.requests_with_id("1").size() << " of " << quotes << " subscriptions arrived"
      << (client->is_connected() ? "" : "; the gateway closed the connection");
  EXPECT_TRUE(client->is_connected());
  const auto received = messages(tws);
  // The gateway tolerates two violations before it drops the connection, so staying connected is
  // not proof enough. This counts every API message, the order included.
  EXPECT_LE(busiest_second(received), 50u);
  std::size_t quotes_seen = 0;
  for (const auto& r : received) {
    // Id 3 is the order message and id 1 a quote subscription. Behind the whole burst, the order
    // would have seen 120 quotes.
    if (r.value("id", "") == "3") EXPECT_LT(quotes_seen, 50u) << "the order waited behind the quotes";
    if (r.value("id", "") == "1") ++quotes_seen;
  }
}

TEST(TwsPacing, APacedBurstOfQuotesAndOrdersStaysUnderTheRateWithOrdersFirst) {
  FakeTwsProcess tws({"--quote-interval-ms", "0", "--empty", "--faults", rate_limit});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto pacer = std::make_shared<OutboundPacer>(ibkr::tws_pace_rule);
  // The pacer is shared: the client sends through it, while the test keeps its own pointer to read
  // the queue length.
  pacer->start();
  auto client = connect_to(tws, pacer);
  ASSERT_TRUE(client);

  constexpr int quotes = 200;
  constexpr int orders = 10;
  auto subs = subscribe_burst(*client, quotes);
  ASSERT_EQ(subs.size(), static_cast<std::size_t>(quotes));
  // Without a real backlog at this point the order-first check below would prove little, since
  // there would be nothing to overtake.
  EXPECT_GT(pacer->view().queued, 100u) << "the burst waits in the queue";

  // Orders sent while the quote burst waits, each blocking until it left.
  std::vector<std::future<TwsResult<void>>> placed;
  for (int i = 0; i < orders; ++i) {
    // place_order blocks, so each call gets its own thread and all ten compete with the waiting
    // quotes at once. Capturing client by reference works because placed is destroyed before
    // client, and the futures join their threads as they go.
    placed.push_back(std::async(std::launch::async, [&client] {
      return client->place_order(client->next_order_id(), StockContract{"AAPL"},
                                 ostrevan::test::ticket("AAPL", OrderSide::buy, 1, 1.00), "DU1234567");
    }));
  }
  for (auto& p : placed) {
    ASSERT_EQ(p.wait_for(bound), std::future_status::ready);
    auto r = p.get();
    EXPECT_TRUE(r.has_value()) << r.error().text;
  }

  // Text for the failure message: each message id with its milliseconds since the first arrival,
  // such as "1@0 3@1040". front() is reached only inside the loop, so an empty list gives an empty
  // text.
  auto arrivals = [&] {
    std::string out;
    const auto got = messages(tws);
    for (const auto& r : got) {
      out += r.value("id", "") + "@" +
             std::to_string((r.value("mono_ns", std::int64_t{0}) - got.front().value("mono_ns", std::int64_t{0})) /
                            1'000'000) +
             " ";
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return tws.requests_with_id("1").size() == quotes; }))
      << arrivals() << tws.requests_with_id("1").size() << " of " << quotes << " subscriptions arrived; still queued "
      << pacer->view().queued << (client->is_connected() ? "" : "; the gateway closed the connection");
  EXPECT_TRUE(client->is_connected());
  const auto received = messages(tws);
  EXPECT_LE(busiest_second(received), 50u);

  // No order waited behind the quote subscriptions: they were sent while some 150 subscriptions waited, and
  // all of them arrived before the 150th.
  std::size_t orders_seen = 0;
  std::size_t quotes_seen = 0;
  for (const auto& r : received) {
    if (r.value("id", "") == "3") {
      ++orders_seen;
      EXPECT_LT(quotes_seen, 150u) << "order " << orders_seen << " waited behind the quotes";
    }
    if (r.value("id", "") == "1") ++quotes_seen;
  }
  // The check in the loop runs only for orders that arrived, so a lost order would pass unnoticed
  // without this count.
  EXPECT_EQ(orders_seen, static_cast<std::size_t>(orders));
  EXPECT_EQ(pacer->view().queued, 0u);
}

}  // namespace
}  // namespace ostrevan::ibkr::tws
