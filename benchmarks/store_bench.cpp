// The event store beside the same SQL run straight through sqlite3. Two floors are shown:
// "PerOpConnection" opens and closes a connection per operation as the store must, and
// "KeptConnection" reuses one connection, which shows what the one-connection-per-operation
// design itself costs.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_time.hpp"
#include "store.hpp"

namespace fs = std::filesystem;
using kestrune::EventStore;
using kestrune::LocalDateTime;
using kestrune::MessageEvent;

namespace {

constexpr int kSessions = 50;
// Rows are spread evenly over this many days, so a 24-hour window holds a thirtieth of them.
constexpr int kDays = 30;
constexpr int kBatch = 50;

const char* const kContents[] = {
    "明天上午十点开项目周会，请准备进度", "收到，我下午把合同发过去",
    "@我 这个需求今天能上线吗",           "[语音]",
    "发票已经寄出，单号稍后给你",         "OK, see you at the review",
};

// The floor: the store's statements, run straight through sqlite3.
const char* const kRecentEventsSql =
    "SELECT session_name, sender_name, sent_at, CASE WHEN transcript <> '' THEN transcript "
    "ELSE content END FROM message_events WHERE sent_at >= ?1 ORDER BY sent_at DESC LIMIT ?2";
const char* const kRecentDetailedSql =
    "SELECT id, session_name, session_kind, sender_name, sent_at, content, source, external_id, "
    "content_type, media_path, transcript, transcript_path, transcript_status, "
    "transcript_error, transcript_source FROM message_events WHERE sent_at >= ?1 "
    "ORDER BY sent_at DESC LIMIT ?2";
const char* const kSessionCountsSql =
    "SELECT session_name, COUNT(*), MAX(sent_at) AS latest FROM message_events "
    "WHERE sent_at >= ?1 GROUP BY +session_name ORDER BY latest DESC";
const char* const kLatestPreviewSql =
    "WITH RECURSIVE names(name) AS ("
    " SELECT MIN(session_name) FROM message_events"
    " UNION ALL"
    " SELECT (SELECT MIN(session_name) FROM message_events WHERE session_name > names.name)"
    " FROM names WHERE names.name IS NOT NULL) "
    "SELECT name, (SELECT CASE WHEN transcript <> '' THEN transcript ELSE content END"
    " FROM message_events WHERE session_name = names.name ORDER BY id DESC LIMIT 1) "
    "FROM names WHERE name IS NOT NULL";
const char* const kInsertSql =
    "INSERT OR IGNORE INTO message_events (session_name, session_kind, sender_name, "
    "sent_at, content, source, external_id, content_type, media_path, transcript, "
    "transcript_path, transcript_status, transcript_error, transcript_source) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14)";

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using Db = std::unique_ptr<sqlite3, DbCloser>;

struct StmtFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

void check(sqlite3* db, int rc) {
  if (rc != SQLITE_OK && rc != SQLITE_ROW && rc != SQLITE_DONE)
    throw std::runtime_error(sqlite3_errmsg(db));
}

Db open_db(const fs::path& path) {
  sqlite3* db = nullptr;
  check(db,
        sqlite3_open_v2(path.c_str(), &db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr));
  sqlite3_busy_timeout(db, 5000);
  return Db(db);
}

void exec(sqlite3* db, const char* sql) {
  check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

Stmt prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  check(db, sqlite3_prepare_v2(db, sql, -1, &s, nullptr));
  return Stmt(s);
}

void bind_text(sqlite3_stmt* s, int index, const std::string& text) {
  sqlite3_bind_text(s, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

MessageEvent make_event(std::int64_t n, LocalDateTime sent_at) {
  MessageEvent e{.session_name = "会话" + std::to_string(n % kSessions),
                 .session_kind = n % 3 == 0 ? "contact" : "group",
                 .sender_name = "同事" + std::to_string(n % 17),
                 .sent_at = sent_at,
                 .content = kContents[n % std::size(kContents)],
                 .source = "notification-db",
                 .external_id = "notif-" + std::to_string(n)};
  if (e.content == "[语音]") {
    e.content_type = "voice";
    e.transcript.text = "下午三点到会议室";
    e.transcript.status = kestrune::TranscriptStatus::done;
  }
  return e;
}

// Binds one event exactly as the store does.
void bind_event(sqlite3_stmt* s, const MessageEvent& e) {
  bind_text(s, 1, e.session_name);
  bind_text(s, 2, e.session_kind);
  bind_text(s, 3, e.sender_name);
  bind_text(s, 4, kestrune::to_iso(e.sent_at));
  bind_text(s, 5, e.content);
  bind_text(s, 6, e.source);
  bind_text(s, 7, *e.external_id);
  bind_text(s, 8, e.content_type);
  bind_text(s, 9, e.media_path);
  bind_text(s, 10, e.transcript.text);
  bind_text(s, 11, e.transcript.path);
  bind_text(s, 12, std::string(kestrune::transcript_status_name(e.transcript.status)));
  bind_text(s, 13, e.transcript.error);
  bind_text(s, 14, e.transcript.source);
}

fs::path bench_dir() {
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / ("kestrune-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// One store file per size, filled by the store itself in batches of rows in time order over
// the last kDays days.
const fs::path& fixture(std::int64_t rows) {
  static std::map<std::int64_t, fs::path> built;
  auto found = built.find(rows);
  if (found != built.end()) return found->second;
  const fs::path path = bench_dir() / ("store-" + std::to_string(rows) + ".db");
  const EventStore store(path);
  store.ensure_schema();
  constexpr std::int64_t kFillBatch = 50'000;
  const LocalDateTime start = kestrune::add_seconds(kestrune::now_local(), -kDays * 86400);
  const std::int64_t span_seconds = std::int64_t{kDays} * 86400;
  for (std::int64_t first = 0; first < rows; first += kFillBatch) {
    std::vector<MessageEvent> batch;
    for (std::int64_t n = first; n < std::min(rows, first + kFillBatch); ++n)
      batch.push_back(make_event(n, kestrune::add_seconds(start, n * span_seconds / rows)));
    if (store.insert_events(batch) != static_cast<int>(batch.size()))
      throw std::runtime_error("the fixture's rows were not all added");
  }
  return built.emplace(rows, path).first->second;
}

// Inserts go to a copy, so the rows they add never reach the query benchmarks' windows.
const fs::path& insert_fixture(std::int64_t rows) {
  static std::map<std::int64_t, fs::path> copies;
  auto found = copies.find(rows);
  if (found != copies.end()) return found->second;
  const fs::path path = bench_dir() / ("insert-" + std::to_string(rows) + ".db");
  fs::copy_file(fixture(rows), path, fs::copy_options::overwrite_existing);
  return copies.emplace(rows, path).first->second;
}

// Reads every column of every row, the least any caller of a query must do.
std::int64_t drain(sqlite3* db, sqlite3_stmt* s) {
  std::int64_t bytes = 0;
  const int columns = sqlite3_column_count(s);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW)
    for (int c = 0; c < columns; ++c) {
      benchmark::DoNotOptimize(sqlite3_column_text(s, c));
      bytes += sqlite3_column_bytes(s, c);
    }
  check(db, rc);
  return bytes;
}

enum class Query { recent_events, recent_detailed, session_counts, latest_preview };

const char* sql_of(Query q) {
  switch (q) {
    case Query::recent_events:
      return kRecentEventsSql;
    case Query::recent_detailed:
      return kRecentDetailedSql;
    case Query::session_counts:
      return kSessionCountsSql;
    case Query::latest_preview:
      return kLatestPreviewSql;
  }
  return "";
}

void run_sql(sqlite3* db, Query q, const std::string& threshold) {
  Stmt s = prepare(db, sql_of(q));
  if (q != Query::latest_preview) bind_text(s.get(), 1, threshold);
  if (q == Query::recent_events || q == Query::recent_detailed) sqlite3_bind_int64(s.get(), 2, 100);
  benchmark::DoNotOptimize(drain(db, s.get()));
}

void run_store(const EventStore& store, Query q) {
  switch (q) {
    case Query::recent_events:
      benchmark::DoNotOptimize(store.recent_events(24, 100));
      break;
    case Query::recent_detailed:
      benchmark::DoNotOptimize(store.recent_events_detailed(24, 100));
      break;
    case Query::session_counts:
      benchmark::DoNotOptimize(store.session_counts(24));
      break;
    case Query::latest_preview:
      benchmark::DoNotOptimize(store.latest_preview_by_session());
      break;
  }
}

template <Query Q>
void BM_Store(benchmark::State& state) {
  const EventStore store(fixture(state.range(0)));
  for (auto _ : state) run_store(store, Q);
}

template <Query Q>
void BM_SqlPerOpConnection(benchmark::State& state) {
  const fs::path& path = fixture(state.range(0));
  const std::string threshold = kestrune::hours_ago_iso(24);
  for (auto _ : state) {
    Db db = open_db(path);
    run_sql(db.get(), Q, threshold);
  }
}

template <Query Q>
void BM_SqlKeptConnection(benchmark::State& state) {
  Db db = open_db(fixture(state.range(0)));
  const std::string threshold = kestrune::hours_ago_iso(24);
  for (auto _ : state) run_sql(db.get(), Q, threshold);
}

// Fresh, never-seen events stamped now, so every insert really adds its rows.
std::vector<MessageEvent> next_batch() {
  static std::int64_t counter = 1'000'000'000;
  const LocalDateTime now = kestrune::now_local();
  std::vector<MessageEvent> batch;
  for (int i = 0; i < kBatch; ++i) batch.push_back(make_event(counter++, now));
  return batch;
}

void BM_InsertBatch50_Store(benchmark::State& state) {
  const EventStore store(insert_fixture(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<MessageEvent> batch = next_batch();
    state.ResumeTiming();
    if (store.insert_events(batch) != kBatch) state.SkipWithError("rows were not added");
  }
}

void insert_sql(sqlite3* db, const std::vector<MessageEvent>& batch) {
  exec(db, "BEGIN IMMEDIATE");
  Stmt s = prepare(db, kInsertSql);
  for (const MessageEvent& e : batch) {
    bind_event(s.get(), e);
    check(db, sqlite3_step(s.get()));
    sqlite3_reset(s.get());
  }
  s.reset();
  exec(db, "COMMIT");
}

void BM_InsertBatch50_SqlPerOpConnection(benchmark::State& state) {
  const fs::path& path = insert_fixture(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<MessageEvent> batch = next_batch();
    state.ResumeTiming();
    Db db = open_db(path);
    insert_sql(db.get(), batch);
  }
}

void BM_InsertBatch50_SqlKeptConnection(benchmark::State& state) {
  Db db = open_db(insert_fixture(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    const std::vector<MessageEvent> batch = next_batch();
    state.ResumeTiming();
    insert_sql(db.get(), batch);
  }
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);
}

#define STORE_QUERY_BENCH(q, name)                                                              \
  BENCHMARK_TEMPLATE(BM_Store, q)->Name(name "_Store")->Apply(sizes);                           \
  BENCHMARK_TEMPLATE(BM_SqlPerOpConnection, q)->Name(name "_SqlPerOpConnection")->Apply(sizes); \
  BENCHMARK_TEMPLATE(BM_SqlKeptConnection, q)->Name(name "_SqlKeptConnection")->Apply(sizes)

STORE_QUERY_BENCH(Query::recent_events, "RecentEvents_24h_100");
STORE_QUERY_BENCH(Query::recent_detailed, "RecentEventsDetailed_24h_100");
STORE_QUERY_BENCH(Query::session_counts, "SessionCounts_24h");
STORE_QUERY_BENCH(Query::latest_preview, "LatestPreviewBySession");
BENCHMARK(BM_InsertBatch50_Store)->Apply(sizes);
BENCHMARK(BM_InsertBatch50_SqlPerOpConnection)->Apply(sizes);
BENCHMARK(BM_InsertBatch50_SqlKeptConnection)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(bench_dir(), ec);
  return 0;
}
