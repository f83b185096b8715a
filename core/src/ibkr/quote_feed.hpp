#pragma once
// Streaming quotes for the symbols the page asks for: one market-data request per symbol, ticks of bid, ask
// and last turned into PriceUpdate messages on the session's update channel.
//
// - Symbols no longer asked for are cancelled; everything is cancelled at stop().
// - Contracts held for the connector itself (hold(): the options and futures of the account's positions, which
//   TWS lists under their underlying's symbol) stream beside the page's symbols, each by its conId under the
//   key quote_key gives (its local symbol), so their quotes never mix with the underlying's. The page's
//   subscriptions leave them alone.
// - At most `line_budget` symbols are streamed at once (TWS's market-data lines are shared with its own
//   watchlists); symbols beyond the budget are left out and logged.
// - When TWS answers that the login has no live market-data subscription (354, 10089, 10168, 10186), the
//   feed switches the connection to delayed data (market data type 3) once and asks again with a fresh id;
//   delayed ticks (66, 67, 68) count as bid, ask and last.
// - A request TWS ends (101 line limit, 200 unknown symbol, 10197 competing session) is forgotten; ticks still
//   arriving for a cancelled id are dropped.
//
// One reader thread per feed; it ends when the connection closes. subscribe() and stop() from any thread.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "state/broker_update.hpp"
#include "ibkr/tws/client.hpp"
#include "util/channel.hpp"

namespace ostrevan::ibkr {

class QuoteFeed {
 public:
  explicit QuoteFeed(std::size_t line_budget = 50);
  ~QuoteFeed();

  // Makes the streamed set of symbols the first distinct ones of `symbols` (within the line budget).
  tws::TwsResult<void> subscribe(const std::shared_ptr<tws::TwsClient>& client,
                                 const std::vector<std::string>& symbols);
  // Makes the held contracts exactly `contracts` (each with its conId and the exchange it is quoted at).
  tws::TwsResult<void> hold(const std::shared_ptr<tws::TwsClient>& client, const std::vector<tws::Contract>& contracts);
  // The key a contract's quotes go under: its local symbol (trimmed), else its symbol.
  static std::string quote_key(const tws::Contract& contract);
  void set_sender(Sender<BrokerUpdate> sender);
  // Cancels every request and lets the reader thread end.
  void stop();
  // Asks again for every symbol streamed now, each with a fresh id (after TWS lost market data: 1101).
  void resubscribe();

  // Keys currently requested (symbols and held contracts), and whether a key's quotes are delayed.
  std::set<std::string> symbols() const;
  bool delayed(const std::string& symbol) const;

 private:
  struct Line {
    std::string symbol;                     // the quote key
    std::optional<tws::Contract> contract;  // a held contract (by conId); none: a stock by symbol
    std::unique_ptr<tws::Subscription> subscription;
  };
  void run(std::shared_ptr<tws::MessageQueue> sink);
  void handle(const tws::Incoming& m);
  void start_locked(const std::shared_ptr<tws::TwsClient>& client);
  bool has_room_locked(const std::string& key) const;
  // Takes the lines `unwanted` picks out of the feed; their subscriptions go to `dropped` (cancelled by the
  // caller once the lock is let go).
  void drop_lines_locked(const std::function<bool(const Line&)>& unwanted,
                         std::vector<std::unique_ptr<tws::Subscription>>& dropped);
  tws::TwsResult<void> request(const std::shared_ptr<tws::TwsClient>& client, const std::string& key,
                               const std::optional<tws::Contract>& contract);

  const std::size_t line_budget_;
  mutable std::mutex mutex_;
  std::weak_ptr<tws::TwsClient> client_;
  std::shared_ptr<tws::MessageQueue> sink_;
  std::thread thread_;
  std::map<std::int32_t, Line> lines_;  // by request id
  std::set<std::string> delayed_;
  std::set<std::string> retried_;
  bool delayed_mode_ = false;
  bool stopped_ = false;
  Sender<BrokerUpdate> sender_;
};

}  // namespace ostrevan::ibkr
