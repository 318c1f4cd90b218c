#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// Small owners of SQLite handles, shared by the modules that keep or read SQLite files. They
// throw SqliteError; each module turns it into its own error type and wording at its boundary.
namespace kestrune {

// A failure reported by the engine.
class SqliteError : public std::runtime_error {
 public:
  SqliteError(std::string doing, std::string reason, std::string system_reason = {},
              bool opening = false, int code = 0);

  // What was being done, e.g. "cannot prepare a query".
  const std::string& doing() const { return doing_; }
  // The engine's message.
  const std::string& reason() const { return reason_; }
  // The operating system's reason behind a failed open, "" when there is none.
  const std::string& system_reason() const { return system_reason_; }
  // True when the file could not be opened at all.
  bool opening() const { return opening_; }
  // The engine's (extended) result code; 0 when unknown.
  int code() const { return code_; }
  // Another connection held the database past the busy wait: a later attempt may succeed.
  bool busy() const;

 private:
  std::string doing_;
  std::string reason_;
  std::string system_reason_;
  bool opening_ = false;
  int code_ = 0;
};

// An open connection; closed with the object.
class SqliteConnection {
 public:
  // flags: SQLITE_OPEN_* as for sqlite3_open_v2. A locked database is waited for busy_timeout.
  SqliteConnection(const std::filesystem::path& path, int flags,
                   std::chrono::milliseconds busy_timeout);
  ~SqliteConnection();
  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&&) = delete;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;

  sqlite3* handle() const { return db_; }

  // For statements without parameters only; doing names the step in the error.
  void exec(const char* sql, std::string_view doing) const;
  [[noreturn]] void fail(std::string_view doing) const;

 private:
  sqlite3* db_ = nullptr;
};

// A prepared statement; it must not outlive its connection.
class SqliteStatement {
 public:
  SqliteStatement(const SqliteConnection& db, std::string_view sql);
  ~SqliteStatement();
  SqliteStatement(const SqliteStatement&) = delete;
  SqliteStatement& operator=(const SqliteStatement&) = delete;

  void bind(int index, std::string_view text);
  void bind(int index, const std::string& text) { bind(index, std::string_view(text)); }
  void bind(int index, std::int64_t value);
  // NULL when absent.
  void bind(int index, const std::optional<std::string>& text);
  void bind_null(int index);

  // True while a row is available.
  bool step();
  // Makes the statement ready for the next set of bindings.
  void reset();

  bool is_null(int column) const;
  // Valid until the next step or reset; "" for NULL.
  std::string_view text(int column) const;
  std::optional<std::string> optional_text(int column) const;
  std::int64_t int64(int column) const;
  // Valid until the next step or reset; empty for NULL.
  std::string_view blob(int column) const;

 private:
  const SqliteConnection& db_;
  sqlite3_stmt* stmt_ = nullptr;
};

enum class TransactionKind { read, write };

// Rolled back unless committed, so an operation that fails part way leaves nothing behind.
class SqliteTransaction {
 public:
  SqliteTransaction(const SqliteConnection& db, TransactionKind kind);
  ~SqliteTransaction();
  SqliteTransaction(const SqliteTransaction&) = delete;
  SqliteTransaction& operator=(const SqliteTransaction&) = delete;

  void commit();

 private:
  const SqliteConnection& db_;
  bool committed_ = false;
};

}  // namespace kestrune
