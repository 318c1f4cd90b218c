#include "sqlite_db.hpp"

#include <sqlite3.h>

#include <cstring>
#include <utility>

namespace kestrune {

SqliteError::SqliteError(std::string doing, std::string reason, std::string system_reason,
                         bool opening, int code)
    : std::runtime_error(doing + ": " + reason),
      doing_(std::move(doing)),
      reason_(std::move(reason)),
      system_reason_(std::move(system_reason)),
      opening_(opening),
      code_(code) {}

bool SqliteError::busy() const {
  const int primary = code_ & 0xFF;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

SqliteConnection::SqliteConnection(const std::filesystem::path& path, int flags,
                                   std::chrono::milliseconds busy_timeout) {
  const int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    // "unable to open database file" alone does not say whether it is a permission problem
    // or a missing folder; the system's reason does.
    std::string system_reason;
    if (db_ && sqlite3_system_errno(db_) != 0)
      system_reason = std::strerror(sqlite3_system_errno(db_));
    sqlite3_close(db_);
    db_ = nullptr;
    throw SqliteError("cannot open", std::move(reason), std::move(system_reason),
                      /*opening=*/true, rc);
  }
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, static_cast<int>(busy_timeout.count()));
}

SqliteConnection::~SqliteConnection() { sqlite3_close(db_); }

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)) {}

void SqliteConnection::fail(std::string_view doing) const {
  throw SqliteError(std::string(doing), sqlite3_errmsg(db_), {}, /*opening=*/false,
                    sqlite3_extended_errcode(db_));
}

void SqliteConnection::exec(const char* sql, std::string_view doing) const {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(doing);
}

SqliteStatement::SqliteStatement(const SqliteConnection& db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db_.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    db_.fail("cannot prepare a query");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

void SqliteStatement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT) != SQLITE_OK)
    db_.fail("cannot bind a parameter");
}

void SqliteStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail("cannot bind a parameter");
}

void SqliteStatement::bind(int index, const std::optional<std::string>& text) {
  if (text)
    bind(index, std::string_view(*text));
  else
    bind_null(index);
}

void SqliteStatement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) db_.fail("cannot bind a parameter");
}

bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail("query failed");
}

void SqliteStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

bool SqliteStatement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

std::string_view SqliteStatement::text(int column) const {
  // The text pointer first: asking for the size before it could convert the value twice.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::optional<std::string> SqliteStatement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return std::string(text(column));
}

std::int64_t SqliteStatement::int64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string_view SqliteStatement::blob(int column) const {
  const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt_, column));
  if (data == nullptr) return {};
  return {data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

SqliteTransaction::SqliteTransaction(const SqliteConnection& db, TransactionKind kind) : db_(db) {
  // A writer takes the write lock up front: upgrading a read transaction later could fail at
  // once with "database is locked" instead of waiting out the busy time-out.
  db_.exec(kind == TransactionKind::write ? "BEGIN IMMEDIATE" : "BEGIN",
           "cannot begin a transaction");
}

SqliteTransaction::~SqliteTransaction() {
  // The rollback of a failed operation can itself only fail when the connection is already
  // broken; the original error is the one worth reporting.
  if (!committed_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void SqliteTransaction::commit() {
  db_.exec("COMMIT", "cannot commit");
  committed_ = true;
}

}  // namespace kestrune
