#pragma once
// The span of the day's order history that a refresh asks the broker for: from 00:00 of today's date in New
// York to now, both as milliseconds since 1970-01-01 UTC. Pure functions; any thread.

#include <chrono>
#include <cstdint>

namespace date {
class time_zone;
}

namespace ostrevan {

struct OrderHistorySpan {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  bool operator==(const OrderHistorySpan&) const = default;
};

// From the local midnight of `now`'s calendar date in `zone` to `now`. When that midnight does not exist on
// the day (a daylight-saving change at 00:00 skips it), from 18 hours before `now`. When midnight happens twice,
// the earlier one.
OrderHistorySpan order_history_span(std::chrono::system_clock::time_point now, const date::time_zone& zone);

// The same in "America/New_York". If the time-zone database cannot give that zone, from 18 hours before `now`.
OrderHistorySpan new_york_order_history_span(std::chrono::system_clock::time_point now);

}  // namespace ostrevan
