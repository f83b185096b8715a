#pragma once
// Reading the order journal back: the rows of a span of time, for the export and for the orders that changed
// while the connection was down. The file is opened read-only beside the journal thread that may be writing
// it (write-ahead logging lets both go on); a file written before the stamp columns existed reads with those
// stamps absent.
//
// Functions block on the file; any thread.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "journal/order_journal.hpp"

namespace ostrevan {

struct JournalRow {
  std::int64_t id = 0;
  std::string logged_at;  // UTC, "YYYY-MM-DD HH:MM:SS"
  std::string account_id;
  std::optional<std::string> order_id;
  std::optional<std::string> order_chain_id;
  std::optional<std::int64_t> version;
  std::optional<std::string> instrument;
  std::optional<std::string> side;
  std::optional<std::string> order_type;
  std::optional<std::string> status;
  std::optional<bool> final_status;
  std::optional<double> quantity;
  std::optional<double> limit_price;
  std::optional<double> average_price;
  std::optional<double> filled_quantity;
  std::optional<std::string> tif;
  std::optional<std::string> issue_time;
  std::optional<std::string> transaction_time;
  std::string raw_json;
  OrderStamps stamps;
};

struct JournalQuery {
  // Rows logged from `from_utc` (inclusive) to `to_utc` (exclusive), both "YYYY-MM-DD HH:MM:SS" in UTC.
  std::string from_utc;
  std::string to_utc;
  // Only this account's rows, when given.
  std::optional<std::string> account_id;
};

// The rows of the query in the order they were written. A file that does not exist yet holds no rows.
// Errors: "Cannot read the order journal <path>: <SQLite text>".
JournalResult<std::vector<JournalRow>> read_journal(const std::filesystem::path& db_path, const JournalQuery& query);

// The latest row of each order (by account and chain id, else order id) among `rows`, in the order each
// order first appeared, with the earliest stamp of each stage any of its rows carries.
std::vector<JournalRow> latest_per_order(const std::vector<JournalRow>& rows);

}  // namespace ostrevan
