#pragma once
// Owners of SQLite's C handles for the journal thread: a connection and its prepared statements.
//
// Nothing here throws: failures come back as SQLite result codes, and the connection's latest error text is
// available from `error_text`. Destructors release the handles and never throw. A connection and its
// statements belong to the one thread that opened them (the journal thread); they are movable, not copyable.

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrevan::journal {

class Statement;

class Database {
 public:
  Database() = default;
  Database(Database&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database() { close(); }

  // Opens `path` (UTF-8) for reading and writing, creating it when missing. On failure the handle stays
  // closed and `error` receives SQLite's text.
  static int open(const std::string& path, Database& out, std::string& error) noexcept;

  // Opens an existing `path` (UTF-8) for reading only (another connection may be writing it meanwhile).
  static int open_read_only(const std::string& path, Database& out, std::string& error) noexcept;

  // Runs one or more statements whose rows are not needed. On failure `error` receives SQLite's text.
  int exec(const char* sql, std::string& error) noexcept;

  // Compiles one statement meant to be reused many times.
  int prepare(std::string_view sql, Statement& out) noexcept;

  void busy_timeout(int milliseconds) noexcept { sqlite3_busy_timeout(db_, milliseconds); }

  // The text of the connection's latest failure.
  std::string error_text() const;

  // True while an explicit transaction is open (false after SQLite rolled one back by itself).
  bool in_transaction() const noexcept { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

  bool is_open() const noexcept { return db_ != nullptr; }
  sqlite3* get() const noexcept { return db_; }

 private:
  void close() noexcept;
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept : stmt_(other.stmt_) { other.stmt_ = nullptr; }
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  // Parameters are numbered from 1. Text and blobs are bound without copying: the caller keeps them alive
  // until `reset` (which also clears every binding).
  int bind_null(int index) noexcept { return sqlite3_bind_null(stmt_, index); }
  int bind_int64(int index, std::int64_t value) noexcept { return sqlite3_bind_int64(stmt_, index, value); }
  int bind_double(int index, double value) noexcept { return sqlite3_bind_double(stmt_, index, value); }
  int bind_text(int index, std::string_view text) noexcept;

  // Runs the statement to completion (rows, if any, are skipped). SQLITE_DONE on success.
  int run() noexcept;

  // One step: SQLITE_ROW while rows come (read them with the column accessors), then SQLITE_DONE.
  int step() noexcept { return sqlite3_step(stmt_); }
  bool column_is_null(int index) const noexcept { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }
  std::int64_t column_int64(int index) const noexcept { return sqlite3_column_int64(stmt_, index); }
  double column_double(int index) const noexcept { return sqlite3_column_double(stmt_, index); }
  // The column as text (empty for NULL); copied, so it outlives the next step.
  std::string column_text(int index) const;

  // Makes the statement ready for the next use and forgets every binding.
  void reset() noexcept {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }

  bool is_prepared() const noexcept { return stmt_ != nullptr; }

 private:
  friend class Database;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace ostrevan::journal
