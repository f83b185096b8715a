#pragma once
// The journal thread's side: the table, the insert, and the loop that turns queued messages into rows.
// Everything here runs on the journal thread alone.

#include <cstddef>
#include <filesystem>
#include <map>
#include <utility>
#include <span>
#include <string>
#include <string_view>

#include "journal/order_journal.hpp"
#include "journal/sqlite_handle.hpp"

namespace ostrevan::journal {

inline constexpr std::string_view log_tag = "order-logger";

inline constexpr const char* wal_sql = "PRAGMA journal_mode=WAL;";

inline constexpr const char* create_table_sql =
    "CREATE TABLE IF NOT EXISTS orders ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "logged_at TEXT NOT NULL DEFAULT (datetime('now')), "
    "account_id TEXT, "
    "order_id TEXT, "
    "order_chain_id TEXT, "
    "version INTEGER, "
    "instrument TEXT, "
    "side TEXT, "
    "order_type TEXT, "
    "status TEXT, "
    "final_status INTEGER, "
    "quantity REAL, "
    "limit_price REAL, "
    "average_price REAL, "
    "filled_quantity REAL, "
    "tif TEXT, "
    "issue_time TEXT, "
    "transaction_time TEXT, "
    "raw_json TEXT, "
    "key_press_ms REAL, "
    "sent_ms REAL, "
    "acknowledged_ms REAL, "
    "first_fill_ms REAL, "
    "UNIQUE(order_id, version))";

// The columns added after the first form of the table, in order: a file without them gets them (NULL in its
// rows) when the journal opens it.
inline constexpr std::string_view stamp_columns[] = {"key_press_ms", "sent_ms", "acknowledged_ms", "first_fill_ms"};

inline constexpr std::string_view insert_sql =
    "INSERT OR REPLACE INTO orders (account_id, order_id, order_chain_id, version, instrument, side, order_type, "
    "status, final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, "
    "transaction_time, raw_json, key_press_ms, sent_ms, acknowledged_ms, first_fill_ms) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21)";

// An order's stamps into every row of it already written (a stamp not given keeps the row's).
inline constexpr std::string_view stamp_sql =
    "UPDATE orders SET key_press_ms = COALESCE(?3, key_press_ms), sent_ms = COALESCE(?4, sent_ms), "
    "acknowledged_ms = COALESCE(?5, acknowledged_ms), first_fill_ms = COALESCE(?6, first_fill_ms) "
    "WHERE account_id = ?1 AND order_id = ?2";

// The most orders written in one transaction when messages have queued up: enough that a burst costs a
// handful of disk flushes, few enough that another reader of the file is never shut out for long.
inline constexpr std::size_t max_orders_per_transaction = 2000;

class JournalWriter {
 public:
  // Creates the missing folders, opens the database, switches it to write-ahead logging and creates the
  // table when missing. On failure `error` receives the step's text ("Failed to create DB directory: ...",
  // "Failed to open orders DB: ...", "Failed to set WAL mode: ...", "Failed to create orders table: ...").
  // A file whose table lacks the stamp columns gets them, all in one transaction ("Failed to migrate orders
  // table: ...").
  bool open(const std::filesystem::path& db_path, std::string& error);

  // Writes one row per order, messages and orders in the order given. An order that cannot be written gives
  // one "insert error" line and does not stop the others. False when a row could not be written; `error`
  // then holds the last failure.
  bool write(std::span<const JournalLogOrders> messages, std::string& error);

  // Writes an order's stamps into its rows and keeps them for the rows still to come. False on failure.
  bool write_stamps(const JournalLatency& latency, std::string& error);

 private:
  // Binds and runs the insert for one order. On failure returns SQLite's code and fills `error`.
  int insert(const std::string& account_id, const Order& order, std::string& error);
  bool prepare_insert();
  bool add_missing_columns(std::string& error);
  bool write_in_one_transaction(std::span<const JournalLogOrders> messages);
  void write_row_by_row(const JournalLogOrders& message);
  void abandon_transaction() noexcept;

  // Declared before the statement so that the statement is finalized first.
  Database db_;
  Statement insert_;
  Statement stamp_;
  std::string raw_json_;  // reused between rows; bound without copying
  std::string last_error_;
  // The stamps of the orders sent from here, by account and order id, for their later rows.
  std::map<std::pair<std::string, std::string>, OrderStamps> stamps_;
};

// The thread body: sets the database up, then takes messages until a shutdown message arrives or every
// sender is gone. Never throws; every failure ends up as an "[order-logger]" line, and as a status for
// `on_status` (when given): a failure once, then ok once a write succeeds again.
void run_journal(Receiver<JournalMessage> receiver, const std::filesystem::path& db_path,
                 const JournalStatusFn& on_status = {}) noexcept;

}  // namespace ostrevan::journal
