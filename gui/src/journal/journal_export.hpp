#pragma once
// The journal as a CSV file for a span of trading days: one line per order (its latest row), oldest first,
// with the first-in-first-out P&L of each closing fill and the order's latencies.
//
// The P&L follows the orders table's rule: orders whose first leg says OPENING and that filled (final status,
// a fill price, a filled quantity, not rejected) add a lot per account and contract (a contract listed under
// another's symbol, an option under its stock, keeps lots of its own by its contract id); a filled CLOSING
// order is matched against the oldest lots; an order of the same time as an opening counts after it. Orders
// without a position effect count in no P&L.
//
// Fields are quoted as RFC 4180 says (a field holding a comma, a quote or a line break in double quotes,
// quotes doubled); a text field that a spreadsheet would read as a formula (starting with =, +, -, @, a tab or
// a carriage return) is written with a leading apostrophe. Numbers are plain decimals whatever the locale.
// Lines end with CRLF. Pure; any thread.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "journal/journal_reader.hpp"

namespace ostrevan {

inline constexpr std::string_view journal_csv_header =
    "account,order_id,order_chain_id,instrument,side,order_type,quantity,limit_price,filled_quantity,"
    "average_price,status,time_in_force,time,position_effect,fifo_pnl,key_press_to_sent_ms,"
    "sent_to_acknowledged_ms,acknowledged_to_first_fill_ms,logged_at";

struct JournalCsv {
  std::string text;
  std::size_t orders = 0;
};

// The orders of `rows` (as read from the journal, in write order) as CSV.
JournalCsv journal_csv(const std::vector<JournalRow>& rows);

// One CSV field as written (quoted where needed, a formula-like text defused).
std::string csv_text_field(std::string_view text);

// A span of New York trading days, from `from` to `to` inclusive ("YYYY-MM-DD" each), as the journal's UTC
// bounds, with the file name "ostrevan-orders-<from>.csv" or "ostrevan-orders-<from>-to-<to>.csv".
struct ExportSpan {
  std::string from_utc;
  std::string to_utc;
  std::string file_name;
};
// Errors: "Export refused: a date must be YYYY-MM-DD (got \"...\")", "Export refused: the range ends before it
// starts", "Export refused: at most 366 days at once".
boost::system::result<ExportSpan, std::string> export_span(std::string_view from, std::string_view to);

// Today's date in New York, "YYYY-MM-DD".
std::string new_york_date(std::chrono::system_clock::time_point now);

}  // namespace ostrevan
