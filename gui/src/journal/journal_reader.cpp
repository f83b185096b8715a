/*
 * Reads a time span of journal rows from SQLite, and folds the rows of each order into one. The
 * reader first asks the table which columns it has, then builds a SELECT whose column positions
 * are the same for older and newer files, and copies each result row into a struct by position.
 * The folding works on the rows in memory and touches no file, but it depends on the write order
 * that the query's sort by id provides. A failure at any SQLite step returns an error and no
 * partial rows.
 */
#include "journal/journal_reader.hpp"

#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "journal/journal_writer.hpp"
#include "journal/sqlite_handle.hpp"

namespace ostrevan {
namespace {

using journal::Database;
using journal::Statement;

// SQLite takes file names as UTF-8, while path.string() on Windows would give the local code page.
// The bytes are copied because u8string yields char8_t.
std::string utf8_text(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

// This and the two helpers below keep NULL apart from an empty text or a zero.
std::optional<std::string> text_at(const Statement& s, int i) {
  if (s.column_is_null(i)) return std::nullopt;
  return s.column_text(i);
}
std::optional<double> real_at(const Statement& s, int i) {
  if (s.column_is_null(i)) return std::nullopt;
  return s.column_double(i);
}
std::optional<std::int64_t> integer_at(const Statement& s, int i) {
  if (s.column_is_null(i)) return std::nullopt;
  return s.column_int64(i);
}

// The keys of one order across its rows: account and chain id, else order id; nothing for a row with neither.
std::optional<std::pair<std::string, std::string>> order_key(const JournalRow& row) {
  // The prefixes keep a chain id and an order id with the same text from meeting under one key.
  if (row.order_chain_id) return std::pair{row.account_id, "c:" + *row.order_chain_id};
  if (row.order_id) return std::pair{row.account_id, "o:" + *row.order_id};
  return std::nullopt;
}

// An absent stamp never replaces a known one.
void keep_earliest(std::optional<double>& to, const std::optional<double>& from) {
  if (from && (!to || *from < *to)) to = from;
}

}  // namespace

JournalResult<std::vector<JournalRow>> read_journal(const std::filesystem::path& db_path, const JournalQuery& query) {
  const std::string path = utf8_text(db_path);
  const auto fail = [&](const std::string& why) {
    return JournalResult<std::vector<JournalRow>>(boost::system::in_place_error,
                                                  JournalError{"Cannot read the order journal " + path + ": " + why});
  };
  std::error_code ec;
  // Checked before opening, because a read-only open does not create the file and would report an
  // error where no rows is the answer.
  if (!std::filesystem::exists(db_path, ec)) return std::vector<JournalRow>{};
  Database db;
  std::string error;
  if (Database::open_read_only(path, db, error) != SQLITE_OK) return fail(error);
  db.busy_timeout(5000);

  std::set<std::string> columns;
  {
    Statement info;
    if (db.prepare("PRAGMA table_info(orders)", info) != SQLITE_OK) return fail(db.error_text());
    int rc = SQLITE_OK;
    while ((rc = info.step()) == SQLITE_ROW) columns.insert(info.column_text(1));
    // Without this check, a listing cut short by an error would make existing stamp columns look
    // absent, and their values would silently read as NULL.
    if (rc != SQLITE_DONE) return fail(db.error_text());
  }
  if (columns.empty()) return std::vector<JournalRow>{};  // no table yet

  // The order here fixes the column numbers used in the read loop: 0 to 18 for these, then 19 to
  // 22 for the stamps in the order of stamp_columns. Change them together.
  std::string sql =
      "SELECT id, logged_at, account_id, order_id, order_chain_id, version, instrument, side, order_type, status, "
      "final_status, quantity, limit_price, average_price, filled_quantity, tif, issue_time, transaction_time, "
      "raw_json";
  // A file from before the stamps reads with them absent.
  for (std::string_view column : journal::stamp_columns) {
    sql += ", ";
    // Selecting NULL for a missing column keeps the later positions unchanged.
    sql += columns.contains(std::string(column)) ? std::string(column) : std::string("NULL");
  }
  // The bounds are compared with logged_at as text, so they must have exactly its format.
  sql += " FROM orders WHERE logged_at >= ?1 AND logged_at < ?2";
  if (query.account_id) sql += " AND account_id = ?3";
  sql += " ORDER BY id";

  Statement select;
  if (db.prepare(sql, select) != SQLITE_OK) return fail(db.error_text());
  int rc = select.bind_text(1, query.from_utc);
  if (rc == SQLITE_OK) rc = select.bind_text(2, query.to_utc);
  // ?3 is in the SQL only when an account is given; binding it otherwise would fail as out of
  // range.
  if (rc == SQLITE_OK && query.account_id) rc = select.bind_text(3, *query.account_id);
  if (rc != SQLITE_OK) return fail(db.error_text());

  std::vector<JournalRow> rows;
  while ((rc = select.step()) == SQLITE_ROW) {
    JournalRow r;
    r.id = select.column_int64(0);
    r.logged_at = select.column_text(1);
    r.account_id = select.column_text(2);
    r.order_id = text_at(select, 3);
    r.order_chain_id = text_at(select, 4);
    r.version = integer_at(select, 5);
    r.instrument = text_at(select, 6);
    r.side = text_at(select, 7);
    r.order_type = text_at(select, 8);
    r.status = text_at(select, 9);
    if (auto f = integer_at(select, 10)) r.final_status = *f != 0;
    r.quantity = real_at(select, 11);
    r.limit_price = real_at(select, 12);
    r.average_price = real_at(select, 13);
    r.filled_quantity = real_at(select, 14);
    r.tif = text_at(select, 15);
    r.issue_time = text_at(select, 16);
    r.transaction_time = text_at(select, 17);
    r.raw_json = select.column_text(18);
    r.stamps.key_press_ms = real_at(select, 19);
    r.stamps.sent_ms = real_at(select, 20);
    r.stamps.acknowledged_ms = real_at(select, 21);
    r.stamps.first_fill_ms = real_at(select, 22);
    rows.push_back(std::move(r));
  }
  // The loop also ends on an error, and a shortened list must not pass for the whole span.
  if (rc != SQLITE_DONE) return fail(db.error_text());
  return rows;
}

// The latest row is the last one in `rows`, whatever its times or version say, so the input must
// be in write order.
std::vector<JournalRow> latest_per_order(const std::vector<JournalRow>& rows) {
  std::vector<JournalRow> out;
  // Holds positions in `out`, not pointers, because push_back may move the elements.
  std::map<std::pair<std::string, std::string>, std::size_t> at;
  for (const JournalRow& row : rows) {
    auto key = order_key(row);
    if (!key) continue;
    auto [it, inserted] = at.try_emplace(std::move(*key), out.size());
    if (inserted) {
      out.push_back(row);
      continue;
    }
    JournalRow& kept = out[it->second];
    // Saved before the newer row overwrites them. With sent stamps of 105, none and 103 in
    // successive rows, the result is 105, 105 and finally 103.
    OrderStamps stamps = kept.stamps;
    kept = row;
    keep_earliest(kept.stamps.key_press_ms, stamps.key_press_ms);
    keep_earliest(kept.stamps.sent_ms, stamps.sent_ms);
    keep_earliest(kept.stamps.acknowledged_ms, stamps.acknowledged_ms);
    keep_earliest(kept.stamps.first_fill_ms, stamps.first_fill_ms);
  }
  return out;
}

}  // namespace ostrevan
