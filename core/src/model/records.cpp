/*
 * Turns epoch milliseconds into UTC time texts and completes the two time texts of an order from
 * its millisecond fields.
 */
#include "model/records.hpp"

#include <date/date.h>

// Conversions of the records; JSON writing is in json_write.cpp.
namespace ostrevan {
namespace {

// Digits are collected lowest first and copied out backwards, so 7 at width 2 gives "07"; longer
// numbers are not cut. The value must not be negative.
void append_padded(std::string& out, long long v, int width) {
  char buf[24];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  for (int i = n; i < width; ++i) out += '0';
  while (n > 0) out += buf[--n];
}

}  // namespace

std::string time_text_from_millis(std::int64_t millis) {
  constexpr std::int64_t ms_per_day = 86'400'000;
  // Floor division: -1 ms is the last second of 1969-12-31, not a time on 1970-01-01.
  std::int64_t days = millis / ms_per_day;
  std::int64_t rem = millis % ms_per_day;
  if (rem < 0) {
    rem += ms_per_day;
    --days;
  }
  // The calendar the date library can represent: years -32767 to 32767.
  static const std::int64_t first_day =
      date::sys_days(date::year::min() / date::January / 1).time_since_epoch().count();
  static const std::int64_t last_day =
      date::sys_days(date::year::max() / date::December / 31).time_since_epoch().count();
  // Checked on the day count, before a calendar date is built that the library could not
  // represent.
  if (days < first_day || days > last_day) return {};

  const date::year_month_day ymd{date::sys_days{date::days{days}}};
  const int year = static_cast<int>(ymd.year());
  const long long second_of_day = rem / 1000;

  std::string out;
  out.reserve(20);
  // Years outside 0 to 9999 carry a sign: -5 gives "-0005" and 12024 gives "+12024".
  if (year < 0) {
    out += '-';
    append_padded(out, -static_cast<long long>(year), 4);
  } else {
    if (year > 9999) out += '+';
    append_padded(out, year, 4);
  }
  out += '-';
  append_padded(out, static_cast<unsigned>(ymd.month()), 2);
  out += '-';
  append_padded(out, static_cast<unsigned>(ymd.day()), 2);
  out += 'T';
  append_padded(out, second_of_day / 3600, 2);
  out += ':';
  append_padded(out, second_of_day / 60 % 60, 2);
  out += ':';
  append_padded(out, second_of_day % 60, 2);
  out += 'Z';
  return out;
}

void fill_order_times(Order& order) {
  // A time outside the calendar range stores an empty text, which counts as present afterwards.
  if (!order.issueTime && order.createdTime) order.issueTime = time_text_from_millis(*order.createdTime);
  if (!order.transactionTime && (order.lastFillTime || order.modifiedTime)) {
    // The last fill wins over the last modification when both are known.
    order.transactionTime = time_text_from_millis(order.lastFillTime ? *order.lastFillTime : *order.modifiedTime);
  }
}

}  // namespace ostrevan
