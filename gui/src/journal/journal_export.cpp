/*
 * Turns journal rows into CSV text, and a pair of New York dates into the UTC bounds of the rows
 * to read. The CSV pass reduces the rows to one per order, reads each order's raw JSON once, and
 * then works by index: the orders, their JSON facts and their P&L are parallel vectors, viewed
 * through a list of indexes sorted by time. All P&L is computed before the first line is written,
 * because matching needs the orders in time order. The date functions share only the time zone
 * lookup with each other and nothing with the CSV pass.
 */
#include "journal/journal_export.hpp"

#include <date/date.h>
#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <exception>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

namespace ostrevan {
namespace {

// Cancelled and expired orders belong here too, so a quantity that filled before the order ended
// still counts in the P&L.
const std::set<std::string>& final_statuses() {
  static const std::set<std::string> statuses{"FILLED", "COMPLETED", "CANCELLED", "CANCELED", "REJECTED", "EXPIRED"};
  return statuses;
}

// What the row's JSON adds: the first leg's position effect and the contract of an order listed under
// another's symbol.
struct RawFacts {
  std::optional<std::string> position_effect;
  std::optional<std::string> sec_type;
  std::optional<std::string> instrument_id;
};

// The string "123" and the number 123 give the same text, so both forms lead to the same lots. A
// fraction, null or any other type gives nothing.
std::optional<std::string> id_text(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  return std::nullopt;
}

// Parsing runs with exceptions off: malformed text gives a discarded value, which is not an
// object, so the facts stay empty. Each type is checked before it is read because get throws on a
// mismatch.
RawFacts raw_facts(const std::string& raw) {
  RawFacts facts;
  const auto doc = nlohmann::json::parse(raw, nullptr, false);
  if (!doc.is_object()) return facts;
  if (auto legs = doc.find("legs"); legs != doc.end() && legs->is_array() && !legs->empty() && (*legs)[0].is_object()) {
    const auto& leg = (*legs)[0];
    if (auto e = leg.find("positionEffect"); e != leg.end() && e->is_string())
      facts.position_effect = e->get<std::string>();
  }
  if (auto t = doc.find("secType"); t != doc.end() && t->is_string()) facts.sec_type = t->get<std::string>();
  if (auto id = doc.find("instrumentId"); id != doc.end()) facts.instrument_id = id_text(*id);
  return facts;
}

// Gives the shortest plain decimal that reads back as the same double, never with an exponent. NaN
// and infinity give an empty field, and so does a number too long for the buffer: 1e100 would need
// 101 characters.
std::string number_text(double v) {
  if (!std::isfinite(v)) return {};
  if (v == 0) v = 0;  // no "-0"
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc{}) return {};
  return std::string(buf, r.ptr);
}

std::string optional_number(const std::optional<double>& v) { return v ? number_text(*v) : std::string(); }

// A stage's length in milliseconds, with a tenth; empty when either end is unknown.
std::string stage_ms(const std::optional<double>& from, const std::optional<double>& to) {
  if (!from || !to) return {};
  // A difference of 12.34 gives 12.3. If the later stamp lies before the earlier one, the result
  // is negative, not empty.
  return number_text(std::round((*to - *from) * 10.0) / 10.0);
}

// What is left of one opening fill: the price per unit, and a quantity that starts at the absolute
// filled amount and shrinks as closings use it up.
struct Lot {
  double price = 0;
  double remaining = 0;
};

// An absent position effect equals neither value, so such an order is never a fill. A true result
// also guarantees the instrument, price and quantity that the callers dereference without
// checking.
bool is_fill(const JournalRow& r, const RawFacts& facts, std::string_view effect) {
  return r.status && *r.status != "REJECTED" && final_statuses().contains(*r.status) && r.instrument &&
         facts.position_effect == effect && r.average_price && r.filled_quantity && *r.filled_quantity != 0;
}

// Times are compared as text, so the order is chronological only among times of one format. An
// order with neither time gives empty text and sorts first.
std::string time_text(const JournalRow& r) {
  if (r.transaction_time && !r.transaction_time->empty()) return *r.transaction_time;
  return r.issue_time.value_or(std::string());
}

bool valid_date(std::string_view text, date::year_month_day& out) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return false;
  int y = 0, m = 0, d = 0;
  const auto digits = [&](std::size_t at, std::size_t n, int& v) {
    const auto r = std::from_chars(text.data() + at, text.data() + at + n, v);
    // The whole group must be consumed, otherwise "1x" would pass as month 1. Dates that do not
    // exist, such as 2023-02-29, are refused by ok() further down.
    return r.ec == std::errc{} && r.ptr == text.data() + at + n;
  };
  if (!digits(0, 4, y) || !digits(5, 2, m) || !digits(8, 2, d)) return false;
  out = date::year{y} / date::month{static_cast<unsigned>(m)} / date::day{static_cast<unsigned>(d)};
  return out.ok();
}

const date::time_zone* new_york() {
  try {
    return date::locate_zone("America/New_York");
  } catch (const std::exception&) {
    return nullptr;
  }
}

// The UTC moment a New York calendar day begins, as the journal writes its times.
std::string day_start_utc(date::year_month_day day) {
  // Midnight is held as local time until the zone converts it: 2024-01-15 begins at 05:00:00 UTC,
  // 2024-07-15 at 04:00:00.
  const date::local_days local{day};
  std::chrono::system_clock::time_point start;
  if (const auto* zone = new_york()) {
    try {
      start = zone->to_sys(local, date::choose::earliest);
    } catch (const std::exception&) {
      start = date::sys_days{day} + std::chrono::hours(5);
    }
  } else {
    // Without zone data, the standard-time offset of five hours is used all year.
    start = date::sys_days{day} + std::chrono::hours(5);
  }
  // Cut to whole seconds, because %S would otherwise print the clock's fractional digits and the
  // text would no longer have the format of logged_at, which it is compared with.
  return date::format("%Y-%m-%d %H:%M:%S", date::floor<std::chrono::seconds>(start));
}

}  // namespace

// The apostrophe goes in before the quoting, so it ends up inside the quotes: =A1,"x" is written
// as "'=A1,""x""".
std::string csv_text_field(std::string_view text) {
  std::string out;
  // A spreadsheet runs a field that starts like a formula; the apostrophe makes it plain text there.
  const bool formula = !text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' ||
                                         text[0] == '\t' || text[0] == '\r');
  if (formula) out += '\'';
  out += text;
  if (out.find_first_of(",\"\r\n") == std::string::npos) return out;
  std::string quoted = "\"";
  for (const char c : out) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

JournalCsv journal_csv(const std::vector<JournalRow>& rows) {
  // Rows with neither a chain id nor an order id are dropped here and get no line in the file.
  std::vector<JournalRow> orders = latest_per_order(rows);
  std::vector<RawFacts> facts;
  facts.reserve(orders.size());
  for (const JournalRow& r : orders) facts.push_back(raw_facts(r.raw_json));

  // Oldest first; equal times keep the order the orders first appeared in (a stable sort).
  std::vector<std::size_t> order(orders.size());
  // Indexes are sorted instead of the orders, so orders, facts and pnl stay aligned.
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return time_text(orders[a]) < time_text(orders[b]); });

  std::map<std::string, std::deque<Lot>> lots;
  std::vector<std::optional<double>> pnl(orders.size());
  // The \x01 separators keep joined parts from running together, as "AB" and "C" would with "A"
  // and "BC". It dereferences the instrument, so call it only after is_fill has returned true.
  const auto lot_key = [&](std::size_t i) {
    const JournalRow& r = orders[i];
    const bool own = facts[i].sec_type && *facts[i].sec_type != "STK";
    return r.account_id + '\x01' + *r.instrument + '\x01' + (own ? facts[i].instrument_id.value_or("") : "");
  };
  for (std::size_t start = 0; start < order.size();) {
    // The positions from start up to end share one time. At least the first always matches, so the
    // outer loop moves forward.
    std::size_t end = start;
    const std::string t = time_text(orders[order[start]]);
    while (end < order.size() && time_text(orders[order[end]]) == t) ++end;
    // Among orders of one time the openings count first.
    for (std::size_t k = start; k < end; ++k) {
      const std::size_t i = order[k];
      if (!is_fill(orders[i], facts[i], "OPENING")) continue;
      lots[lot_key(i)].push_back(Lot{*orders[i].average_price, std::fabs(*orders[i].filled_quantity)});
    }
    for (std::size_t k = start; k < end; ++k) {
      const std::size_t i = order[k];
      if (!is_fill(orders[i], facts[i], "CLOSING")) continue;
      auto it = lots.find(lot_key(i));
      // With no opening among these rows, for instance one made before the exported span, the P&L
      // field stays empty instead of showing zero.
      if (it == lots.end() || it->second.empty()) continue;
      std::deque<Lot>& list = it->second;
      const JournalRow& r = orders[i];
      double qty = std::fabs(*r.filled_quantity);
      double total = 0;
      // Openings of 100 at 10 and 50 at 12, then a SELL of 120 at 13: 100 * 3 + 20 * 1 = 320, and
      // 30 at 12 remain. Closing quantity beyond the lots adds nothing.
      while (qty > 0 && !list.empty()) {
        Lot& lot = list.front();
        const double matched = std::min(qty, lot.remaining);
        // A closing BUY ends a short position, so it gains when its price is below the opening
        // price. Any other side, or none, is counted as selling a long one.
        total += (r.side == "BUY" ? lot.price - *r.average_price : *r.average_price - lot.price) * matched;
        lot.remaining -= matched;
        qty -= matched;
        // The tolerance drops a lot whose remainder is only floating-point residue.
        if (lot.remaining <= 0.0001) list.pop_front();
      }
      pnl[i] = total;
    }
    start = end;
  }

  JournalCsv out;
  out.text.reserve(128 * (orders.size() + 1));
  out.text += journal_csv_header;
  out.text += "\r\n";
  const auto text = [](const std::optional<std::string>& v) { return v ? csv_text_field(*v) : std::string(); };
  for (const std::size_t i : order) {
    const JournalRow& r = orders[i];
    const OrderStamps& s = r.stamps;
    // The fields must keep the order of journal_csv_header. Numbers bypass csv_text_field, so a
    // negative P&L keeps its minus sign without an apostrophe.
    const std::string fields[] = {
        csv_text_field(r.account_id),
        text(r.order_id),
        text(r.order_chain_id),
        text(r.instrument),
        text(r.side),
        text(r.order_type),
        optional_number(r.quantity),
        optional_number(r.limit_price),
        optional_number(r.filled_quantity),
        optional_number(r.average_price),
        text(r.status),
        text(r.tif),
        csv_text_field(time_text(r)),
        text(facts[i].position_effect),
        pnl[i] ? number_text(std::round(*pnl[i] * 1e6) / 1e6) : std::string(),
        stage_ms(s.key_press_ms, s.sent_ms),
        stage_ms(s.sent_ms, s.acknowledged_ms),
        stage_ms(s.acknowledged_ms, s.first_fill_ms),
        csv_text_field(r.logged_at),
    };
    bool first = true;
    for (const std::string& f : fields) {
      if (!first) out.text += ',';
      first = false;
      out.text += f;
    }
    out.text += "\r\n";
    ++out.orders;
  }
  return out;
}

boost::system::result<ExportSpan, std::string> export_span(std::string_view from, std::string_view to) {
  using Result = boost::system::result<ExportSpan, std::string>;
  date::year_month_day first{}, last{};
  const auto bad = [](std::string_view text) {
    return Result(boost::system::in_place_error,
                  "Export refused: a date must be YYYY-MM-DD (got \"" + std::string(text) + "\")");
  };
  if (!valid_date(from, first)) return bad(from);
  // An empty end date means a single day.
  if (to.empty()) to = from;
  if (!valid_date(to, last)) return bad(to);
  const date::sys_days a{first}, b{last};
  if (b < a)
    return Result(boost::system::in_place_error, std::string("Export refused: the range ends before it starts"));
  // Both ends count, so a difference of 365 is 366 days: 2024-01-01 to 2024-12-31 just passes.
  if ((b - a).count() > 365) {
    return Result(boost::system::in_place_error, std::string("Export refused: at most 366 days at once"));
  }
  ExportSpan span;
  span.from_utc = day_start_utc(first);
  // The upper bound is exclusive, as JournalQuery expects, so it is the start of the day after the
  // last. Converting each midnight separately gives clock-change days their 23 or 25 hours.
  span.to_utc = day_start_utc(date::year_month_day{b + date::days{1}});
  span.file_name = "ostrevan-orders-" + std::string(from) + (from == to ? "" : "-to-" + std::string(to)) + ".csv";
  return span;
}

// At 03:00 UTC on 2024-01-15 this gives 2024-01-14. Without zone data it gives the UTC date.
std::string new_york_date(std::chrono::system_clock::time_point now) {
  const auto day = date::floor<date::days>(now);
  if (const auto* zone = new_york()) {
    try {
      return date::format("%Y-%m-%d", date::floor<date::days>(zone->to_local(now)));
    } catch (const std::exception&) {}
  }
  return date::format("%Y-%m-%d", day);
}

}  // namespace ostrevan
