#include "session/quote_clock.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace ostrevan {

QuoteClock::QuoteClock(SteadyClock steady, WallClock wall) : steady_(std::move(steady)), wall_(std::move(wall)) {
  if (!steady_) steady_ = [] { return std::chrono::steady_clock::now(); };
  if (!wall_) wall_ = [] { return std::chrono::system_clock::now(); };
}

void QuoteClock::received(const std::string& symbol) {
  // Read before the lock, so time spent waiting for the mutex counts towards the quote's age.
  const auto now = steady_();
  std::lock_guard lock(mutex_);
  received_[symbol] = now;
}

void QuoteClock::forget_all() {
  std::lock_guard lock(mutex_);
  received_.clear();
}

void QuoteClock::keep_only(const std::vector<std::string>& symbols) {
  // Built before locking to keep the hold short. An empty list erases every stamp.
  const std::unordered_set<std::string> kept(symbols.begin(), symbols.end());
  std::lock_guard lock(mutex_);
  std::erase_if(received_, [&](const auto& entry) { return !kept.contains(entry.first); });
}

std::int64_t quote_stamp_ms(std::int64_t stamp) {
  // Each unit is told by its size: from 1973 to 5138 seconds are below 1e11, milliseconds between 1e11 and
  // 1e14, microseconds between 1e14 and 1e17, nanoseconds above (up to the year 2262, where 64 bits end).
  if (stamp >= 100'000'000'000'000'000) return stamp / 1'000'000;  // nanoseconds
  if (stamp >= 100'000'000'000'000) return stamp / 1000;           // microseconds
  if (stamp < 100'000'000'000) return stamp * 1000;                // seconds
  return stamp;
}

std::optional<double> QuoteClock::age_s(const std::string& symbol, const PriceQuote* quote) const {
  if (quote == nullptr || quote->delayed.value_or(false)) return std::nullopt;
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard lock(mutex_);
    const auto it = received_.find(symbol);
    if (it == received_.end()) return std::nullopt;
    at = it->second;
  }
  double age = std::chrono::duration<double>(steady_() - at).count();
  if (quote->timestamp && *quote->timestamp > 0) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall_().time_since_epoch()).count();
    // A platform clock ahead of this machine's makes no quote younger than its arrival.
    age = std::max(age, static_cast<double>(now_ms - quote_stamp_ms(*quote->timestamp)) / 1000.0);
  }
  return std::max(age, 0.0);
}

std::optional<std::string> quote_age_refusal(const SafetyConfig& safety, const QuoteClock& clock,
                                             const std::string& symbol, const PriceQuote* quote) {
  if (!safety.max_quote_age_s) return std::nullopt;
  const double limit = *safety.max_quote_age_s;
  constexpr const char* setting = " (safety.max_quote_age_s)";
  // Tested ahead of age_s(), which returns nothing for a delayed quote too and would lose the
  // reason.
  if (quote != nullptr && quote->delayed.value_or(false)) {
    return "Order refused: the quote for " + symbol + " is delayed" + setting;
  }
  const auto age = clock.age_s(symbol, quote);
  if (!age) return "Order refused: no live quote for " + symbol + setting;
  if (*age <= limit) return std::nullopt;
  // Rounded up to a tenth, so an age just past the limit never reads as the limit itself.
  const double shown = std::ceil(*age * 10.0) / 10.0;
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, shown, std::chars_format::fixed, 1);
  char limit_buffer[64];
  const auto l = std::to_chars(limit_buffer, limit_buffer + sizeof limit_buffer, limit);
  return "Order refused: the quote for " + symbol + " is " + std::string(buffer, r.ptr) + " s old, older than " +
         std::string(limit_buffer, l.ptr) + " s" + setting;
}

}  // namespace ostrevan
