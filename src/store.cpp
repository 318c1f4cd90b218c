#include "store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string_view>
#include <system_error>
#include <utility>

#include "gcc_workarounds.hpp"
#include "local_time.hpp"
#include "sqlite_db.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// A locked database is waited for this long before the operation fails.
constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The voice columns, in the table's order; older files lack them and gain them in this order.
struct ColumnDefault {
  const char* name;
  const char* definition;
};
constexpr ColumnDefault kVoiceColumns[] = {
    {"content_type", "TEXT NOT NULL DEFAULT 'text'"},
    {"media_path", "TEXT NOT NULL DEFAULT ''"},
    {"transcript", "TEXT NOT NULL DEFAULT ''"},
    {"transcript_path", "TEXT NOT NULL DEFAULT ''"},
    {"transcript_status", "TEXT NOT NULL DEFAULT ''"},
    {"transcript_error", "TEXT NOT NULL DEFAULT ''"},
    {"transcript_source", "TEXT NOT NULL DEFAULT ''"},
};

template <typename Format>
std::string voice_column_list(Format format) {
  std::string out;
  for (int index = 0; index < static_cast<int>(std::size(kVoiceColumns)); ++index) {
    if (index > 0) out += ", ";
    out += format(kVoiceColumns[index], index);
  }
  return out;
}

// Every table and index is created only when missing, so this runs on every start-up. The
// dedupe index uses only columns that files from before the voice columns already have.
const std::string& schema_script() {
  static const std::string script =
      "CREATE TABLE IF NOT EXISTS message_events ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " session_name TEXT NOT NULL,"
      " session_kind TEXT NOT NULL,"
      " sender_name TEXT NOT NULL,"
      " sent_at TEXT NOT NULL,"
      " content TEXT NOT NULL,"
      " source TEXT NOT NULL,"
      " external_id TEXT, " +
      voice_column_list(
          [](const ColumnDefault& c, int) { return std::string(c.name) + " " + c.definition; }) +
      ", created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);"
      R"sql(
CREATE UNIQUE INDEX IF NOT EXISTS idx_message_dedupe ON message_events (
  source, IFNULL(external_id, ''), session_name, sender_name, sent_at, content
);
CREATE INDEX IF NOT EXISTS idx_message_events_sent_at ON message_events (sent_at);
CREATE INDEX IF NOT EXISTS idx_message_events_session ON message_events (session_name);
CREATE TABLE IF NOT EXISTS chat_snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_name TEXT NOT NULL,
  session_kind TEXT NOT NULL,
  captured_at TEXT NOT NULL,
  body TEXT NOT NULL,
  source TEXT NOT NULL,
  image_path TEXT NOT NULL,
  text_path TEXT NOT NULL,
  created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS idx_chat_snapshots_captured_at ON chat_snapshots (captured_at);
)sql";
  return script;
}

constexpr const char* kDisplayContent =
    "CASE WHEN transcript <> '' THEN transcript ELSE content END";

// The columns a record is made of, in the table's order, without id and created_at.
const std::string& record_columns() {
  static const std::string columns =
      "session_name, session_kind, sender_name, sent_at, content, source, external_id, " +
      voice_column_list([](const ColumnDefault& c, int) { return std::string(c.name); });
  return columns;
}

// What read_stored_event reads: id, then the record's columns.
const std::string& stored_columns() {
  static const std::string columns = "id, " + record_columns();
  return columns;
}

// The transcription states that still need work.
constexpr TranscriptStatus kPendingStatuses[] = {
    TranscriptStatus::none, TranscriptStatus::pending_audio, TranscriptStatus::audio_found,
    TranscriptStatus::transcribe_failed};

// The rows pending_voice_events reads. Written with the names as literals, not parameters, so
// that the planner can match it to the partial index made from the same text.
const std::string& pending_voice_condition() {
  static const std::string condition = [] {
    std::string names;
    for (const TranscriptStatus status : kPendingStatuses)
      names += std::string(names.empty() ? "" : ", ") + "'" +
               std::string(transcript_status_name(status)) + "'";
    return "content_type = 'voice' AND transcript_status IN (" + names + ")";
  }();
  return condition;
}

// SQLite retries a failed read-write open read-only and keeps the system's reason of that
// last attempt: a new file in a folder the user cannot write reads "No such file or directory".
std::string open_failure_reason(const fs::path& path, const SqliteError& error) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 && errno == ENOENT) {
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    if (::access(folder.c_str(), W_OK | X_OK) != 0) return std::strerror(errno);
  }
  return error.system_reason();
}

// The event store's own wording for a failure the engine reported.
StoreError store_error(const fs::path& path, const SqliteError& error) {
  if (error.opening()) {
    std::string reason = error.reason();
    const std::string system_reason = open_failure_reason(path, error);
    if (!system_reason.empty()) reason += " (" + system_reason + ")";
    return StoreError("cannot open event store " + path.string() + ": " + reason);
  }
  return StoreError("event store " + path.string() + ": " + error.doing() + ": " + error.reason(),
                    error.busy());
}

// Runs one operation against the file at path, reporting engine failures as StoreError.
template <typename Body>
auto with_store(const fs::path& path, Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const SqliteError& error) {
    throw store_error(path, error);
  }
}

SqliteConnection open_store(const fs::path& path) {
  return SqliteConnection(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                          kBusyTimeout);
}

std::string string_at(const SqliteStatement& s, int column) { return std::string(s.text(column)); }

// The voice columns of kVoiceColumns, in its order, from parameter first on.
void bind_voice_fields(SqliteStatement& s, int first, const MessageEvent& e) {
  s.bind(first, e.content_type);
  s.bind(first + 1, e.media_path);
  s.bind(first + 2, e.transcript.text);
  s.bind(first + 3, e.transcript.path);
  s.bind(first + 4, transcript_status_name(e.transcript.status));
  s.bind(first + 5, e.transcript.error);
  s.bind(first + 6, e.transcript.source);
}

// The one mapping from a row of stored_columns() to a record.
StoredEvent read_stored_event(const SqliteStatement& s) {
  StoredEvent row{.id = s.int64(0), .sent_at = string_at(s, 4)};
  const std::string content_type = string_at(s, 8);
  row.event = MessageEvent{
      .session_name = string_at(s, 1),
      .session_kind = string_at(s, 2),
      .sender_name = string_at(s, 3),
      // parse_iso reads both the "T" form the store writes and the form with a blank.
      .sent_at = parse_iso(row.sent_at).value_or(LocalDateTime{}),
      .content = string_at(s, 5),
      .source = string_at(s, 6),
      .external_id = s.optional_text(7),
      .content_type = content_type.empty() ? "text" : content_type,
      .media_path = string_at(s, 9),
      .transcript = Transcript{.text = string_at(s, 10),
                               .path = string_at(s, 11),
                               .status = transcript_status_from_name(s.text(12)),
                               .error = string_at(s, 13),
                               .source = string_at(s, 14)},
  };
  return row;
}

// Runs one read-only query in its own connection and transaction; body binds the
// statement's parameters and collects its rows.
template <typename Result, typename Body>
Result read_query(const fs::path& path, std::string_view sql, Body body) {
  return with_store(path, [&] {
    SqliteConnection db = open_store(path);
    SqliteTransaction tx(db, TransactionKind::read);
    Result result = [&] {
      SqliteStatement s(db, sql);
      return body(s);
    }();
    tx.commit();
    return result;
  });
}

// Files written before voice messages lack these columns; existing rows take the defaults.
void _ensure_message_event_columns(const SqliteConnection& db) {
  std::vector<std::string> existing;
  {
    SqliteStatement info(db, "SELECT name FROM pragma_table_info('message_events')");
    while (info.step()) existing.push_back(string_at(info, 0));
  }
  for (const auto& column : kVoiceColumns) {
    if (std::find(existing.begin(), existing.end(), column.name) != existing.end()) continue;
    const std::string sql = std::string("ALTER TABLE message_events ADD COLUMN ") + column.name +
                            " " + column.definition;
    db.exec(sql.c_str(), std::string("cannot add the column ") + column.name);
  }
}

// The threshold of "the last N hours". Beyond a thousand years every row is inside anyway;
// the cap keeps absurd --hours values from overflowing the time arithmetic.
std::string threshold_for(std::int64_t hours) {
  constexpr std::int64_t kThousandYears = std::int64_t{24} * 366 * 1000;
  return hours_ago_iso(std::clamp(hours, -kThousandYears, kThousandYears));
}

}  // namespace

bool StoredEvent::sent_at_readable() const { return parse_iso(sent_at).has_value(); }

EventStore::EventStore(fs::path db_path) : db_path_(std::move(db_path)) {
  const fs::path folder = db_path_.parent_path();
  if (folder.empty()) return;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    throw StoreError("cannot create the event store folder " + folder.string() + ": " +
                     ec.message());
}

void EventStore::ensure_schema() const {
  with_store(db_path_, [&] {
    SqliteConnection db = open_store(db_path_);
    // WAL lets readers (the companion) run beside the watch loop's writes. The mode is kept in
    // the file; when it cannot be switched (another process holds the file in the old mode,
    // or the file system lacks shared memory) the store still works in the old mode, so that
    // is not an error. The default synchronous level stays: committed rows survive power loss.
    sqlite3_exec(db.handle(), "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);

    SqliteTransaction tx(db, TransactionKind::write);
    db.exec(schema_script().c_str(), "cannot create the tables");

    _ensure_message_event_columns(db);
    // After the migration: it covers voice columns that older files gain only there.
    const std::string pending_index =
        "CREATE INDEX IF NOT EXISTS idx_message_events_pending_voice ON message_events "
        "(sent_at) WHERE " +
        pending_voice_condition();
    db.exec(pending_index.c_str(), "cannot create the pending voice index");
    tx.commit();
  });
}

int EventStore::insert_events(std::span<const MessageEvent> events) const {
  if (events.empty()) return 0;
  return with_store(db_path_, [&] {
    SqliteConnection db = open_store(db_path_);
    SqliteTransaction tx(db, TransactionKind::write);
    KESTRUNE_GCC_BUG_105329_BEGIN
    static const std::string insert =
        "INSERT OR IGNORE INTO message_events (" + record_columns() +
        ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, " +
        voice_column_list([](const ColumnDefault&, int i) { return "?" + std::to_string(8 + i); }) +
        ")";
    KESTRUNE_GCC_BUG_105329_END
    SqliteStatement s(db, insert);
    int inserted = 0;
    for (const MessageEvent& e : events) {
      s.bind(1, e.session_name);
      s.bind(2, e.session_kind);
      s.bind(3, e.sender_name);
      s.bind(4, to_iso(e.sent_at));
      s.bind(5, e.content);
      s.bind(6, e.source);
      s.bind(7, e.external_id);
      bind_voice_fields(s, 8, e);
      s.step();
      // A row skipped by the unique index changes nothing.
      inserted += sqlite3_changes(db.handle());
      s.reset();
    }
    tx.commit();
    return inserted;
  });
}

std::vector<EventRow> EventStore::recent_events(std::int64_t hours, std::int64_t limit) const {
  const std::string sql = std::string("SELECT session_name, sender_name, sent_at, ") +
                          kDisplayContent +
                          " FROM message_events WHERE sent_at >= ?1 ORDER BY sent_at DESC "
                          "LIMIT ?2";
  return read_query<std::vector<EventRow>>(db_path_, sql, [&](SqliteStatement& s) {
    s.bind(1, threshold_for(hours));
    s.bind(2, limit);
    std::vector<EventRow> rows;
    while (s.step())
      rows.push_back({string_at(s, 0), string_at(s, 1), string_at(s, 2), string_at(s, 3)});
    return rows;
  });
}

std::vector<StoredEvent> EventStore::recent_events_detailed(std::int64_t hours,
                                                            std::int64_t limit) const {
  return stored_events_since(hours, limit);
}

std::map<std::string, std::string> EventStore::latest_preview_by_session() const {
  // The newest row is the one inserted last (highest id), whatever its sent_at says. Walking
  // the session-name index from one name to the next costs a few lookups per session, where
  // grouping would read and sort the whole table.
  const std::string sql =
      std::string(
          "WITH RECURSIVE names(name) AS ("
          " SELECT MIN(session_name) FROM message_events"
          " UNION ALL"
          " SELECT (SELECT MIN(session_name) FROM message_events WHERE session_name > names.name)"
          " FROM names WHERE names.name IS NOT NULL) "
          "SELECT name, (SELECT ") +
      kDisplayContent +
      " FROM message_events WHERE session_name = names.name ORDER BY id DESC LIMIT 1) "
      "FROM names WHERE name IS NOT NULL";
  return read_query<std::map<std::string, std::string>>(db_path_, sql, [](SqliteStatement& s) {
    std::map<std::string, std::string> previews;
    while (s.step()) previews.emplace(string_at(s, 0), string_at(s, 1));
    return previews;
  });
}

std::vector<SessionCount> EventStore::session_counts(std::int64_t hours) const {
  return read_query<std::vector<SessionCount>>(
      db_path_,
      // The unary plus keeps the planner on the sent_at index: grouping through the
      // session-name index would visit every row of the table to skip the sort.
      "SELECT session_name, COUNT(*), MAX(sent_at) AS latest FROM message_events "
      "WHERE sent_at >= ?1 GROUP BY +session_name ORDER BY latest DESC",
      [&](SqliteStatement& s) {
        s.bind(1, threshold_for(hours));
        std::vector<SessionCount> rows;
        while (s.step()) rows.push_back({string_at(s, 0), s.int64(1), string_at(s, 2)});
        return rows;
      });
}

std::string EventStore::render_digest(std::int64_t hours) const {
  return format_digest(hours, session_counts(hours));
}

std::string format_digest(std::int64_t hours, const std::vector<SessionCount>& rows) {
  if (rows.empty())
    return "No allowlisted events found in the last " + std::to_string(hours) + " hours.";
  std::string text = "Digest for the last " + std::to_string(hours) + " hours:";
  for (const SessionCount& row : rows)
    text += "\n- " + row.session_name + ": " + std::to_string(row.count) + " messages, latest " +
            row.latest_sent_at;
  return text;
}

int EventStore::insert_chat_snapshots(std::span<const ChatSnapshotRow> rows) const {
  if (rows.empty()) return 0;
  return with_store(db_path_, [&] {
    SqliteConnection db = open_store(db_path_);
    SqliteTransaction tx(db, TransactionKind::write);
    SqliteStatement s(db,
                      "INSERT INTO chat_snapshots (session_name, session_kind, captured_at, body, "
                      "source, image_path, text_path) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    int inserted = 0;
    for (const ChatSnapshotRow& row : rows) {
      s.bind(1, row.session_name);
      s.bind(2, row.session_kind);
      s.bind(3, row.captured_at);
      s.bind(4, row.body);
      s.bind(5, row.source);
      s.bind(6, row.image_path);
      s.bind(7, row.text_path);
      s.step();
      inserted += sqlite3_changes(db.handle());
      s.reset();
    }
    tx.commit();
    return inserted;
  });
}

std::vector<SnapshotSummary> EventStore::recent_snapshots(std::int64_t limit) const {
  return read_query<std::vector<SnapshotSummary>>(
      db_path_,
      "SELECT session_name, captured_at, source, text_path FROM chat_snapshots "
      "ORDER BY captured_at DESC LIMIT ?1",
      [&](SqliteStatement& s) {
        s.bind(1, limit);
        std::vector<SnapshotSummary> rows;
        while (s.step())
          rows.push_back({string_at(s, 0), string_at(s, 1), string_at(s, 2), string_at(s, 3)});
        return rows;
      });
}

std::int64_t EventStore::total_event_count(const std::optional<std::string>& source) const {
  const bool by_source = source && !source->empty();
  return read_query<std::int64_t>(db_path_,
                                  by_source
                                      ? "SELECT COUNT(*) FROM message_events WHERE source = ?1"
                                      : "SELECT COUNT(*) FROM message_events",
                                  [&](SqliteStatement& s) {
                                    if (by_source) s.bind(1, std::string_view(*source));
                                    s.step();
                                    return s.int64(0);
                                  });
}

std::vector<StoredEvent> EventStore::recent_voice_candidates(std::int64_t hours,
                                                             std::int64_t limit) const {
  return stored_events_since(hours, limit);
}

std::vector<StoredEvent> EventStore::stored_events_since(std::int64_t hours,
                                                         std::int64_t limit) const {
  const std::string sql = std::string("SELECT ") + stored_columns() +
                          " FROM message_events WHERE sent_at >= ?1 ORDER BY sent_at DESC "
                          "LIMIT ?2";
  return read_query<std::vector<StoredEvent>>(db_path_, sql, [&](SqliteStatement& s) {
    s.bind(1, threshold_for(hours));
    s.bind(2, limit);
    std::vector<StoredEvent> rows;
    while (s.step()) rows.push_back(read_stored_event(s));
    return rows;
  });
}

std::vector<StoredEvent> EventStore::pending_voice_events(std::int64_t limit) const {
  const std::string sql = std::string("SELECT ") + stored_columns() +
                          " FROM message_events WHERE " + pending_voice_condition() +
                          " ORDER BY sent_at DESC LIMIT ?1";
  return read_query<std::vector<StoredEvent>>(db_path_, sql, [&](SqliteStatement& s) {
    s.bind(1, limit);
    std::vector<StoredEvent> rows;
    while (s.step()) rows.push_back(read_stored_event(s));
    return rows;
  });
}

void EventStore::update_voice_event(std::int64_t event_id, const MessageEvent& event) const {
  with_store(db_path_, [&] {
    SqliteConnection db = open_store(db_path_);
    SqliteTransaction tx(db, TransactionKind::write);
    static const std::string update = "UPDATE message_events SET content = ?1, " +
                                      voice_column_list([](const ColumnDefault& c, int i) {
                                        return std::string(c.name) + " = ?" + std::to_string(2 + i);
                                      }) +
                                      " WHERE id = ?9";
    SqliteStatement s(db, update);
    s.bind(1, event.content);
    bind_voice_fields(s, 2, event);
    s.bind(9, event_id);
    s.step();
    tx.commit();
  });
}

}  // namespace kestrune
