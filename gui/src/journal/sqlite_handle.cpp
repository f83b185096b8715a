#include "journal/sqlite_handle.hpp"

#include <utility>

namespace ostrevan::journal {

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void Database::close() noexcept {
  // close_v2 defers the release until every statement of the connection is finalized, so the order in
  // which owners are destroyed cannot leak the connection.
  if (db_ != nullptr) sqlite3_close_v2(std::exchange(db_, nullptr));
}

int Database::open(const std::string& path, Database& out, std::string& error) noexcept {
  sqlite3* db = nullptr;
  // NOMUTEX: the connection never leaves the thread that opened it.
  const int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    try {
      error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    } catch (...) {}
    // A handle is usually allocated even when opening fails, and must still be released.
    sqlite3_close_v2(db);
    return rc;
  }
  out = Database();
  out.db_ = db;
  return rc;
}

int Database::open_read_only(const std::string& path, Database& out, std::string& error) noexcept {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    try {
      error = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    } catch (...) {}
    sqlite3_close_v2(db);
    return rc;
  }
  out = Database();
  out.db_ = db;
  return rc;
}

int Database::exec(const char* sql, std::string& error) noexcept {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    try {
      error = message != nullptr ? message : sqlite3_errstr(rc);
    } catch (...) {}
  }
  sqlite3_free(message);
  return rc;
}

int Database::prepare(std::string_view sql, Statement& out) noexcept {
  sqlite3_stmt* stmt = nullptr;
  const int rc =
      sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return rc;
  }
  out = Statement();
  out.stmt_ = stmt;
  return rc;
}

std::string Database::error_text() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "no database connection"; }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

int Statement::bind_text(int index, std::string_view text) noexcept {
  // An empty view may carry no pointer at all, and SQLite binds a null pointer as NULL: empty text must stay
  // text.
  const char* data = text.data() != nullptr ? text.data() : "";
  return sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8);
}

std::string Statement::column_text(int index) const {
  const unsigned char* text = sqlite3_column_text(stmt_, index);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

int Statement::run() noexcept {
  int rc = sqlite3_step(stmt_);
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
  return rc;
}

}  // namespace ostrevan::journal
