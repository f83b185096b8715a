#pragma once
// How old the quote of a symbol is, as the shell's quote-age gate sees it: from the moment the shell received
// it (the state pump stamps every price update) and from the quote's own time stamp where the platform sends
// one; the older of the two counts. A delayed quote is older than any limit. A quote the shell has no stamp
// for (one of an earlier connection or account, or of a symbol whose stream was cancelled) is never fresh.
//
// Self-locking; any thread. Never called with a slot lock held across anything but its own short lock.

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "model/records.hpp"

namespace ostrevan {

class QuoteClock {
 public:
  using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
  using WallClock = std::function<std::chrono::system_clock::time_point()>;

  // No clocks: the system's.
  explicit QuoteClock(SteadyClock steady = {}, WallClock wall = {});

  // A quote of `symbol` arrived now.
  void received(const std::string& symbol);
  // Every quote held so far belongs to an earlier connection or account: none is fresh any more.
  void forget_all();
  // The streams of every symbol not in `symbols` were cancelled: their quotes are not fresh any more.
  void keep_only(const std::vector<std::string>& symbols);

  // Age in seconds of `quote` (the state's quote of `symbol`, or none); nothing when it is no live quote at
  // all (none held, no stamp, delayed).
  std::optional<double> age_s(const std::string& symbol, const PriceQuote* quote) const;

 private:
  SteadyClock steady_;
  WallClock wall_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> received_;
};

// A quote time stamp as epoch milliseconds: platforms send milliseconds, some microseconds or nanoseconds, a
// few seconds; the unit is told by the stamp's size (each unit's range of dates from 1973 on is apart).
std::int64_t quote_stamp_ms(std::int64_t stamp);

// The gate's refusal for a priced order on `symbol`, or nothing when the gate is off or the quote is young
// enough:
//   "Order refused: the quote for AAPL is 7.3 s old, older than 5 s (safety.max_quote_age_s)"
//   "Order refused: no live quote for AAPL (safety.max_quote_age_s)"
std::optional<std::string> quote_age_refusal(const SafetyConfig& safety, const QuoteClock& clock,
                                             const std::string& symbol, const PriceQuote* quote);

}  // namespace ostrevan
