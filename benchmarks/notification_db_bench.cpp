// One poll that meets 10,000 new WeChat records, against the floor: the same SELECT with
// the delivery-time conversion, plus parsing each payload, and nothing else.
#include <benchmark/benchmark.h>
#include <plist/plist.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "notification_db.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRecords = 10000;
constexpr std::int64_t kWeChat = 7;

std::string payload(int i) {
  const bool group = i % 3 == 0;
  plist_t root = plist_new_dict();
  plist_t req = plist_new_dict();
  const std::string title =
      group ? "项目群 " + std::to_string(i % 17) : "张三 " + std::to_string(i);
  const std::string body = group ? "李四：第 " + std::to_string(i) + " 条消息，今天下午三点开会"
                                 : "明天的方案已经发到邮箱了，记得看一下 " + std::to_string(i);
  plist_dict_set_item(req, "titl", plist_new_string(title.c_str()));
  plist_dict_set_item(req, "body", plist_new_string(body.c_str()));
  plist_dict_set_item(req, "iden", plist_new_string(group ? "1234@chatroom" : "wxid_abc"));
  plist_dict_set_item(req, "date", plist_new_real(700e6 + i));
  plist_dict_set_item(root, "req", req);
  plist_dict_set_item(root, "app", plist_new_string("com.tencent.xinWeChat"));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  std::string out;
  // Mostly binary, as macOS writes them, with some XML among them.
  if (i % 10 == 0) {
    plist_to_xml(root, &bytes, &length);
    out.assign(bytes, length);
    plist_to_xml_free(bytes);
  } else {
    plist_to_bin(root, &bytes, &length);
    out.assign(bytes, length);
    plist_to_bin_free(bytes);
  }
  plist_free(root);
  return out;
}

// plist_from_memory gained a format argument in libplist 2.3; accept either.
template <typename FromMemory>
plist_t parse_plist(FromMemory from_memory, const char* data, std::uint32_t size) {
  plist_t root = nullptr;
  if constexpr (std::is_invocable_v<FromMemory, const char*, std::uint32_t, plist_t*,
                                    std::nullptr_t>)
    from_memory(data, size, &root, nullptr);
  else
    from_memory(data, size, &root);
  return root;
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW)
    throw std::runtime_error(sqlite3_errmsg(db));
}

// A notification database with WeChat's 10,000 records among another app's, in a temp folder.
struct Fixture {
  fs::path folder;
  fs::path db_path;
  fs::path state_path;

  Fixture() {
    std::string pattern = (fs::temp_directory_path() / "notifdb-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    folder = pattern;
    db_path = folder / "db";
    state_path = folder / "notification_state.json";
    sqlite3* db = nullptr;
    check(sqlite3_open(db_path.c_str(), &db), db);
    check(sqlite3_exec(db,
                       "CREATE TABLE app (app_id INTEGER PRIMARY KEY, identifier VARCHAR);"
                       "INSERT INTO app VALUES (3, 'com.apple.mail'), (7, 'com.tencent.xinWeChat');"
                       "CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id INTEGER,"
                       " data BLOB, delivered_date REAL);"
                       "BEGIN;",
                       nullptr, nullptr, nullptr),
          db);
    sqlite3_stmt* insert = nullptr;
    check(sqlite3_prepare_v2(db, "INSERT INTO record VALUES (?, ?, ?, ?)", -1, &insert, nullptr),
          db);
    for (int i = 1; i <= kRecords + kRecords / 10; ++i) {
      const std::string data = payload(i);
      sqlite3_bind_int64(insert, 1, i);
      sqlite3_bind_int64(insert, 2, i % 11 == 0 ? 3 : kWeChat);
      sqlite3_bind_blob(insert, 3, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
      sqlite3_bind_double(insert, 4, 700e6 + i + 0.25);
      check(sqlite3_step(insert), db);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    check(sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr), db);
    sqlite3_close(db);
  }
  ~Fixture() { fs::remove_all(folder); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// Times the call only: the previous result is freed while the clock is stopped, as the
// caller would free it after using it.
void BM_PollTenThousandNewRecords(benchmark::State& state) {
  const kestrune::NotificationDBWatcher reader(fixture().state_path.string(), fixture().db_path);
  std::vector<kestrune::NotificationMessage> messages;
  std::size_t delivered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    messages = {};
    reader._save_last_rec_id(0);  // key present: no backfill, every record is new
    state.ResumeTiming();
    messages = reader.poll_new_messages();
    delivered = messages.size();
    benchmark::DoNotOptimize(messages.data());
  }
  if (delivered < kRecords) state.SkipWithError("fewer messages than records");
  state.counters["messages"] = static_cast<double>(delivered);
}

// Kept out of line so that an instruction-counting profiler can be pointed at it alone.
[[gnu::noinline]] std::size_t floor_pass(const fs::path& path) {
  sqlite3* db = nullptr;
  check(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), db);
  sqlite3_stmt* rows = nullptr;
  check(sqlite3_prepare_v2(db,
                           "SELECT rec_id, data, datetime(delivered_date + 978307200, "
                           "'unixepoch', 'localtime') FROM record "
                           "WHERE app_id = ? AND rec_id > ? ORDER BY rec_id",
                           -1, &rows, nullptr),
        db);
  sqlite3_bind_int64(rows, 1, kWeChat);
  sqlite3_bind_int64(rows, 2, 0);
  std::size_t parsed = 0;
  while (sqlite3_step(rows) == SQLITE_ROW) {
    benchmark::DoNotOptimize(sqlite3_column_int64(rows, 0));
    benchmark::DoNotOptimize(sqlite3_column_text(rows, 2));
    const auto* data = static_cast<const char*>(sqlite3_column_blob(rows, 1));
    const int size = sqlite3_column_bytes(rows, 1);
    plist_t root = parse_plist(&plist_from_memory, data, static_cast<std::uint32_t>(size));
    if (root) ++parsed;
    plist_free(root);
  }
  sqlite3_finalize(rows);
  sqlite3_close(db);
  return parsed;
}

void BM_FloorSelectAndParse(benchmark::State& state) {
  const fs::path path = fixture().db_path;
  std::size_t parsed = 0;
  for (auto _ : state) parsed = floor_pass(path);
  if (parsed < kRecords) state.SkipWithError("fewer payloads than records");
}

}  // namespace

// The machine is shared, so the fastest repetition is the fairest view of either side.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

BENCHMARK(BM_FloorSelectAndParse)->Unit(benchmark::kMillisecond)->ComputeStatistics("min", fastest);
BENCHMARK(BM_PollTenThousandNewRecords)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

BENCHMARK_MAIN();
