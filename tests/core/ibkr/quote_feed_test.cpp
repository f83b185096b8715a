// Quotes over market data against the fake gateway: ticks to PriceUpdates, cancels of symbols no longer
// wanted, the line budget, and the fall-back to delayed data.
#include "ibkr/quote_feed.hpp"

#include <chrono>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_tws_process.hpp"

namespace ostrevan::ibkr {
namespace {

using namespace std::chrono_literals;
using test::FakeTwsProcess;

constexpr auto bound = 20s;

std::shared_ptr<tws::TwsClient> connect_to(const FakeTwsProcess& tws) {
  auto c = tws::TwsClient::connect("127.0.0.1", std::to_string(tws.port()), 2001);
  EXPECT_TRUE(c.has_value()) << c.error().text;
  return c ? *c : nullptr;
}

// Collects PriceUpdates until every symbol of `symbols` had a bid and an ask, within the bound.
// True once bid and ask arrived for every symbol, each quote marked as `delayed` says (when given).
bool quotes_for(Receiver<BrokerUpdate>& rx, const std::set<std::string>& symbols,
                std::optional<bool> delayed = std::nullopt) {
  std::set<std::string> bid, ask;
  bool marked = true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    BrokerUpdate u;
    if (rx.recv_for(200ms, u) != RecvStatus::value) continue;
    const auto* p = std::get_if<update::PriceUpdate>(&u);
    if (!p) continue;
    if (delayed && p->quote.delayed != delayed) marked = false;
    if (p->quote.bid) bid.insert(p->quote.symbol);
    if (p->quote.ask) ask.insert(p->quote.symbol);
    if (bid == symbols && ask == symbols) return marked;
  }
  return false;
}

TEST(QuoteFeed, LiveTicksCancelsAndBudget) {
  FakeTwsProcess tws({"--quote-interval-ms", "50"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws);
  ASSERT_TRUE(client);
  auto [tx, rx] = make_channel<BrokerUpdate>();
  QuoteFeed feed(2);
  feed.set_sender(tx);
  ASSERT_TRUE(feed.subscribe(client, {"AAPL", "MSFT", "AAPL", "TSLA"}).has_value());
  EXPECT_EQ(feed.symbols(), (std::set<std::string>{"AAPL", "MSFT"}));  // two lines, the third left out
  EXPECT_TRUE(quotes_for(rx, {"AAPL", "MSFT"}, false));
  const auto requests = tws.requests_with_id("1");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].size(), 20u);
  EXPECT_FALSE(feed.delayed("AAPL"));

  // MSFT no longer wanted: its request is cancelled, AAPL's kept.
  ASSERT_TRUE(feed.subscribe(client, {"AAPL"}).has_value());
  ASSERT_TRUE(tws.wait_for_request("2"));
  const auto cancels = tws.requests_with_id("2");
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0][2], requests[1][2]);
  EXPECT_EQ(tws.requests_with_id("1").size(), 2u);
  feed.stop();
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (tws.requests_with_id("2").size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  EXPECT_EQ(tws.requests_with_id("2").size(), 2u);
}

TEST(QuoteFeed, FallsBackToDelayedData) {
  FakeTwsProcess tws({"--quote-interval-ms", "50", "--no-live-data"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws);
  ASSERT_TRUE(client);
  auto [tx, rx] = make_channel<BrokerUpdate>();
  QuoteFeed feed;
  feed.set_sender(tx);
  ASSERT_TRUE(feed.subscribe(client, {"AAPL", "MSFT"}).has_value());
  EXPECT_TRUE(quotes_for(rx, {"AAPL", "MSFT"}, true));
  EXPECT_TRUE(feed.delayed("AAPL"));
  EXPECT_TRUE(feed.delayed("MSFT"));
  // Delayed data asked for once, each symbol asked for again under a fresh id.
  const auto types = tws.requests_with_id("59");
  ASSERT_EQ(types.size(), 1u);
  EXPECT_EQ(types[0], (std::vector<std::string>{"59", "1", "3"}));
  const auto requests = tws.requests_with_id("1");
  ASSERT_EQ(requests.size(), 4u);
  std::set<std::string> ids;
  for (const auto& r : requests) ids.insert(r[2]);
  EXPECT_EQ(ids.size(), 4u);
}

TEST(QuoteFeed, EndsWithTheConnection) {
  FakeTwsProcess tws({"--quote-interval-ms", "50"});
  ASSERT_TRUE(tws.ok()) << tws.error();
  auto client = connect_to(tws);
  ASSERT_TRUE(client);
  auto feed = std::make_unique<QuoteFeed>();
  ASSERT_TRUE(feed->subscribe(client, {"AAPL"}).has_value());
  client.reset();  // the reader thread of the feed must end: the destructor joins it
  auto done = std::async(std::launch::async, [&] { feed.reset(); });
  EXPECT_EQ(done.wait_for(bound), std::future_status::ready);
}

}  // namespace
}  // namespace ostrevan::ibkr
