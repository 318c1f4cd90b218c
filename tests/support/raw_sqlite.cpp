/*
 * Thin wrappers over the SQLite C API that turn each failing call into std::runtime_error carrying
 * SQLite's message. open_raw returns a RawDb that closes its handle when destroyed, and exec_raw
 * runs a whole script. RawStatement prepares one statement and takes chained positional binds;
 * run() steps it to completion and resets it, so the same object can be bound and run again.
 */
#include "support/raw_sqlite.hpp"

#include <stdexcept>

namespace kestrune::testing {

RawDb open_raw(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // A failed open can still hand back a handle holding the reason, so the message is read from it
  // before closing; with no handle at all, the cause is memory.
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    const std::string reason = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw std::runtime_error("cannot open " + path.string() + ": " + reason);
  }
  return RawDb(db);
}

void exec_raw(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  // SQLite allocates the error text, so it is copied into message before sqlite3_free releases it.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(sql + ": " + message);
  }
}

std::vector<std::string> column_names(sqlite3* db, const std::string& table) {
  RawStatement info(db, "SELECT name FROM pragma_table_info('" + table + "')");
  std::vector<std::string> names;
  while (sqlite3_step(info.get()) == SQLITE_ROW)
    names.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(info.get(), 0)));
  return names;
}

RawStatement::RawStatement(sqlite3* db, std::string_view sql) : db_(db) {
  // The explicit length lets a string_view that is not null-terminated be prepared.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK)
    throw std::runtime_error(std::string(sql) + ": " + sqlite3_errmsg(db));
}

RawStatement& RawStatement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

RawStatement& RawStatement::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

RawStatement& RawStatement::bind(int index, const std::string& text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the argument may be destroyed before run().
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}

RawStatement& RawStatement::bind(int index, std::nullopt_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

RawStatement& RawStatement::bind_blob(int index, std::string_view bytes) {
  sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  return *this;
}

void RawStatement::run() {
  // Starting at SQLITE_ROW forces at least one step; any result rows are skipped.
  int rc = SQLITE_ROW;
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
  // Reset and clear happen before the result check, so even a failed run leaves the statement
  // reusable, with unbound parameters reading as NULL next time.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
}

}  // namespace kestrune::testing
