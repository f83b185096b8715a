/*
 * Works out the millisecond range from local midnight to now, through the time-zone library. The
 * New York variant looks up its zone and hands over to the general one; each has its own way back
 * to the fixed 18-hour span, so a time-zone failure still yields a range.
 */
#include "session/order_history_span.hpp"

#include <date/tz.h>

#include <exception>

namespace ostrevan {
namespace {

constexpr std::chrono::hours fallback_span{18};

std::int64_t epoch_ms(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

OrderHistorySpan order_history_span(std::chrono::system_clock::time_point now, const date::time_zone& zone) {
  const OrderHistorySpan fallback{epoch_ms(now - fallback_span), epoch_ms(now)};
  try {
    const auto local_now = zone.to_local(now);
    const auto midnight = date::floor<date::days>(local_now);
    const auto info = zone.get_info(midnight);
    // The range cannot start at a local time the clocks skipped, so the fixed span is used.
    if (info.result == date::local_info::nonexistent) return fallback;
    return {epoch_ms(zone.to_sys(midnight, date::choose::earliest)), epoch_ms(now)};
  } catch (const std::exception&) {
    return fallback;
  }
}

OrderHistorySpan new_york_order_history_span(std::chrono::system_clock::time_point now) {
  const date::time_zone* zone = nullptr;
  // The lookup throws when the database or the zone is missing; that becomes a null zone, handled
  // below.
  try {
    zone = date::locate_zone("America/New_York");
  } catch (const std::exception&) {
    zone = nullptr;
  }
  if (zone == nullptr) {
    const auto to = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    return {to - std::chrono::duration_cast<std::chrono::milliseconds>(fallback_span).count(), to};
  }
  return order_history_span(now, *zone);
}

}  // namespace ostrevan
