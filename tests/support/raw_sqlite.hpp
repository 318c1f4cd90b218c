#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Direct SQLite access for what the product's modules do not offer: old or foreign files,
// locks, failure triggers, fixture databases of other programs.
namespace kestrune::testing {

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using RawDb = std::unique_ptr<sqlite3, DbCloser>;

// Opens (creating) the file; throws std::runtime_error with SQLite's reason.
RawDb open_raw(const std::filesystem::path& path);
// Runs a script; throws std::runtime_error naming the SQL and SQLite's reason.
void exec_raw(sqlite3* db, const std::string& sql);
std::vector<std::string> column_names(sqlite3* db, const std::string& table);

// One prepared statement; binds by position and runs to its end with run().
class RawStatement {
 public:
  RawStatement(sqlite3* db, std::string_view sql);  // throws std::runtime_error
  ~RawStatement() { sqlite3_finalize(stmt_); }
  RawStatement(const RawStatement&) = delete;
  RawStatement& operator=(const RawStatement&) = delete;

  RawStatement& bind(int index, std::int64_t value);
  RawStatement& bind(int index, double value);
  RawStatement& bind(int index, const std::string& text);
  RawStatement& bind(int index, std::nullopt_t);
  RawStatement& bind_blob(int index, std::string_view bytes);
  // Steps until done and resets, so the statement can run again; throws on an error.
  void run();
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace kestrune::testing
