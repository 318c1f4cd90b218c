#include "store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "local_time.hpp"
#include "support/raw_sqlite.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {

using ::testing::AllOf;
using testing::column_names;
using ::testing::ElementsAre;
using testing::exec_raw;
using ::testing::HasSubstr;
using testing::open_raw;
using testing::RawDb;
using testing::RawStatement;
using testing::TempDir;
using ::testing::ThrowsMessage;

// Local time some hours before now, so rows fall inside or outside the query windows.
LocalDateTime hours_before_now(double hours) {
  return add_seconds(now_local(), -static_cast<std::int64_t>(hours * 3600));
}

MessageEvent event(std::string session, std::string content, LocalDateTime sent_at) {
  return {.session_name = std::move(session),
          .session_kind = "group",
          .sender_name = "张三",
          .sent_at = sent_at,
          .content = std::move(content),
          .source = "notification-db"};
}

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { store.ensure_schema(); }

  int insert(std::vector<MessageEvent> events) { return store.insert_events(events); }

  TempDir dir;
  std::filesystem::path db_path = dir / "runtime/nested/bridge.db";
  EventStore store{db_path};
};

TEST_F(StoreTest, SameMessageIsStoredOnceUnderTheSixKeyRule) {
  const MessageEvent base = event("项目群", "明天开会", {2026, 5, 1, 9, 30, 0});
  auto with = [&](auto change) {
    MessageEvent copy = base;
    change(copy);
    return copy;
  };
  struct Case {
    const char* title;
    MessageEvent second;
    std::int64_t expected_rows;
  };
  const Case kCases[] = {
      {"identical", base, 1},
      {"absent vs empty external id", with([](MessageEvent& e) { e.external_id = ""; }), 1},
      {"transcript fields play no part", with([](MessageEvent& e) {
         e.content_type = "voice";
         e.media_path = "/a.wav";
         e.transcript.text = "hi";
         e.transcript.status = TranscriptStatus::done;
       }),
       1},
      {"one second later", with([](MessageEvent& e) { e.sent_at.second = 1; }), 2},
      {"other external id", with([](MessageEvent& e) { e.external_id = "notif-7"; }), 2},
      {"other source", with([](MessageEvent& e) { e.source = "ocr-sidebar"; }), 2},
      {"other sender", with([](MessageEvent& e) { e.sender_name = "李四"; }), 2},
      {"other chat", with([](MessageEvent& e) { e.session_name = "别的群"; }), 2},
      {"other content", with([](MessageEvent& e) { e.content = "明天开会!"; }), 2},
  };
  for (const auto& c : kCases) {
    TempDir case_dir;
    EventStore s(case_dir / "bridge.db");
    s.ensure_schema();
    const std::vector<MessageEvent> first{base};
    const std::vector<MessageEvent> second{c.second};
    EXPECT_EQ(s.insert_events(first), 1) << c.title;
    EXPECT_EQ(s.insert_events(second), c.expected_rows - 1) << c.title;
    EXPECT_EQ(s.total_event_count(), c.expected_rows) << c.title;
  }
}

TEST_F(StoreTest, InsertCountsOnlyRowsReallyAdded) {
  const MessageEvent a = event("A", "one", hours_before_now(1));
  const MessageEvent b = event("A", "two", hours_before_now(1));
  EXPECT_EQ(insert({a, a, b}), 2);
  EXPECT_EQ(insert({a, b}), 0);
  EXPECT_EQ(store.total_event_count(), 2);
}

TEST(Store, EmptyInsertLeavesTheFileAlone) {
  TempDir dir;
  const EventStore store(dir / "runtime/bridge.db");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "runtime"));
  EXPECT_EQ(store.insert_events({}), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "runtime/bridge.db"));
}

TEST(Store, OldFileWithoutVoiceColumnsIsMigrated) {
  TempDir dir;
  const auto path = dir / "bridge.db";
  {
    RawDb db = open_raw(path);
    exec_raw(db.get(), R"sql(
      CREATE TABLE message_events (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        session_name TEXT NOT NULL, session_kind TEXT NOT NULL, sender_name TEXT NOT NULL,
        sent_at TEXT NOT NULL, content TEXT NOT NULL, source TEXT NOT NULL,
        external_id TEXT,
        created_at TEXT NOT NULL DEFAULT CURRENT_TIMESTAMP);
      INSERT INTO message_events (session_name, session_kind, sender_name, sent_at, content,
                                  source, external_id)
      VALUES ('旧群', 'group', '王五', '2026-01-02T03:04:05', '老消息', 'mock', NULL);
    )sql");
  }
  const EventStore store(path);
  store.ensure_schema();
  store.ensure_schema();  // every start-up runs it again

  EXPECT_THAT(
      column_names(open_raw(path).get(), "message_events"),
      ElementsAre("id", "session_name", "session_kind", "sender_name", "sent_at", "content",
                  "source", "external_id", "created_at", "content_type", "media_path", "transcript",
                  "transcript_path", "transcript_status", "transcript_error", "transcript_source"));
  // The index that keeps the pending-voice query off a full scan comes with the migration.
  const RawDb migrated = open_raw(path);
  RawStatement index(
      migrated.get(),
      "SELECT sql FROM sqlite_master WHERE name = 'idx_message_events_pending_voice'");
  ASSERT_EQ(sqlite3_step(index.get()), SQLITE_ROW);
  EXPECT_THAT(reinterpret_cast<const char*>(sqlite3_column_text(index.get(), 0)),
              HasSubstr("WHERE content_type = 'voice'"));
  const auto rows = store.recent_voice_candidates(24 * 365 * 10, 10);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (StoredEvent{.id = 1,
                                  .sent_at = "2026-01-02T03:04:05",
                                  .event = {.session_name = "旧群",
                                            .session_kind = "group",
                                            .sender_name = "王五",
                                            .sent_at = {2026, 1, 2, 3, 4, 5},
                                            .content = "老消息",
                                            .source = "mock",
                                            .external_id = std::nullopt,
                                            .content_type = "text"}}));

  // The old row takes part in the duplicate rule like any other.
  MessageEvent again = event("旧群", "老消息", {2026, 1, 2, 3, 4, 5});
  again.sender_name = "王五";
  again.source = "mock";
  again.external_id = "";
  const std::vector<MessageEvent> batch{again};
  EXPECT_EQ(store.insert_events(batch), 0);
}

TEST_F(StoreTest, NewFileUsesWriteAheadLog) {
  RawDb db = open_raw(db_path);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
}

TEST_F(StoreTest, RecentEventsAreNewestFirstInsideTheWindow) {
  MessageEvent voice = event("B群", "[语音]", hours_before_now(2));
  voice.transcript.text = "你好";
  voice.content_type = "voice";
  const MessageEvent oldest_in_window = event("A群", "早", hours_before_now(23));
  const MessageEvent newest = event("A群", "晚", hours_before_now(0.5));
  const MessageEvent outside = event("A群", "太早", hours_before_now(25));
  insert({oldest_in_window, outside, newest, voice});

  EXPECT_THAT(store.recent_events(24, 100),
              ElementsAre(EventRow{"A群", "张三", to_iso(newest.sent_at), "晚"},
                          EventRow{"B群", "张三", to_iso(voice.sent_at), "你好"},
                          EventRow{"A群", "张三", to_iso(oldest_in_window.sent_at), "早"}));
  EXPECT_EQ(store.recent_events(24, 2).size(), 2u);
  EXPECT_EQ(store.recent_events(26, 100).size(), 4u);
  EXPECT_EQ(store.recent_events(std::numeric_limits<std::int64_t>::max(), 100).size(), 4u);
  EXPECT_TRUE(store.recent_events(std::numeric_limits<std::int64_t>::min(), 100).empty());

  const auto detailed = store.recent_events_detailed(24, 100);
  ASSERT_EQ(detailed.size(), 3u);
  EXPECT_EQ(detailed[0].event.content, "晚");
  EXPECT_EQ(detailed[1], (StoredEvent{.id = 4, .sent_at = to_iso(voice.sent_at), .event = voice}));
  EXPECT_EQ(detailed[1].event.display_content(), "你好");
  EXPECT_EQ(detailed[2].sent_at, to_iso(oldest_in_window.sent_at));
}

TEST_F(StoreTest, SessionCountsAndDigestPutTheLatestSessionFirst) {
  EXPECT_EQ(store.render_digest(24), "No allowlisted events found in the last 24 hours.");
  EXPECT_EQ(store.render_digest(5), "No allowlisted events found in the last 5 hours.");

  const auto a_latest = hours_before_now(1);
  const auto b_latest = hours_before_now(0.25);
  insert({event("A群", "1", a_latest), event("B群", "1", hours_before_now(3)),
          event("A群", "2", hours_before_now(4)), event("B群", "2", b_latest),
          event("A群", "3", hours_before_now(5)), event("C群", "old", hours_before_now(30))});

  EXPECT_THAT(store.session_counts(24), ElementsAre(SessionCount{"B群", 2, to_iso(b_latest)},
                                                    SessionCount{"A群", 3, to_iso(a_latest)}));
  EXPECT_EQ(store.render_digest(24), "Digest for the last 24 hours:\n- B群: 2 messages, latest " +
                                         to_iso(b_latest) + "\n- A群: 3 messages, latest " +
                                         to_iso(a_latest));
  EXPECT_TRUE(store.session_counts(0).empty());
}

TEST_F(StoreTest, LatestPreviewIsTheLastInsertedRowOfEachSession) {
  EXPECT_TRUE(store.latest_preview_by_session().empty());
  MessageEvent newer = event("A群", "newer by time", hours_before_now(1));
  MessageEvent older = event("A群", "[语音]", hours_before_now(48));
  older.transcript.text = "inserted last";
  insert({newer, event("B群", "only", hours_before_now(3)),
          event("", "nameless", hours_before_now(2)), event("C", "first", hours_before_now(9)),
          event("C", "second", hours_before_now(9))});
  insert({older});

  const std::map<std::string, std::string> expected{
      {"A群", "inserted last"}, {"B群", "only"}, {"", "nameless"}, {"C", "second"}};
  EXPECT_EQ(store.latest_preview_by_session(), expected);
}

TEST_F(StoreTest, PendingVoiceEventsSkipDoneAndText) {
  struct Row {
    const char* content;
    const char* type;
    const char* status;
    double hours_ago;
  };
  const Row kRows[] = {
      {"fresh", "voice", "", 1},
      {"waiting", "voice", "pending_audio", 2},
      {"found", "voice", "audio_found", 3},
      {"failed", "voice", "transcribe_failed", 200},
      {"done", "voice", "done", 0.5},
      {"text", "text", "", 0.5},
      {"other", "voice", "no_audio", 0.5},
  };
  std::vector<MessageEvent> events;
  for (const Row& r : kRows) {
    MessageEvent e = event("A群", r.content, hours_before_now(r.hours_ago));
    e.content_type = r.type;
    events.push_back(e);
  }
  insert(events);
  // Written by the product's own names; a name it does not know comes from another writer.
  const RawDb db = open_raw(db_path);
  for (const Row& r : kRows)
    exec_raw(db.get(), std::string("UPDATE message_events SET transcript_status = '") + r.status +
                           "' WHERE content = '" + r.content + "'");

  std::vector<std::string> contents;
  for (const auto& row : store.pending_voice_events(40)) contents.push_back(row.event.content);
  EXPECT_THAT(contents, ElementsAre("fresh", "waiting", "found", "failed"));
  EXPECT_EQ(store.pending_voice_events(2).size(), 2u);
}

TEST_F(StoreTest, VoiceCandidatesAndUpdateKeepTheRowIdentity) {
  MessageEvent voice = event("A群", "[语音]", hours_before_now(10));
  voice.external_id = "notif-42";
  voice.content_type = "voice";
  insert({voice, event("A群", "too old", hours_before_now(80))});

  auto rows = store.recent_voice_candidates(72, 120);
  ASSERT_EQ(rows.size(), 1u);
  MessageEvent done = voice;
  done.session_name = "not written";
  done.content = "[语音] 3\"";
  done.media_path = "/v/a.wav";
  done.transcript = {.text = "下午三点开会",
                     .path = "/v/a.txt",
                     .status = TranscriptStatus::done,
                     .error = "",
                     .source = "local"};
  store.update_voice_event(rows[0].id, done);

  StoredEvent expected = rows[0];
  expected.event.content = done.content;
  expected.event.media_path = done.media_path;
  expected.event.transcript = done.transcript;
  rows = store.recent_voice_candidates(72, 120);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], expected);
  EXPECT_EQ(rows[0].event.external_id, "notif-42");
  EXPECT_TRUE(store.pending_voice_events().empty());
}

TEST_F(StoreTest, TotalCountByOptionalSource) {
  MessageEvent mock = event("A群", "m", hours_before_now(1));
  mock.source = "mock";
  insert({mock, event("A群", "n", hours_before_now(1)), event("A群", "o", hours_before_now(1))});
  EXPECT_EQ(store.total_event_count(), 3);
  EXPECT_EQ(store.total_event_count(""), 3);
  EXPECT_EQ(store.total_event_count("mock"), 1);
  EXPECT_EQ(store.total_event_count("ocr-sidebar"), 0);
}

TEST_F(StoreTest, SnapshotsAreAllKeptAndListedNewestFirst) {
  auto snapshot = [](const char* name, const char* at) {
    return ChatSnapshotRow{name,
                           "group",
                           at,
                           "body",
                           "ocr-chat-body",
                           "/s/shot.png",
                           std::string("/s/") + name + ".txt"};
  };
  const std::vector<ChatSnapshotRow> rows{snapshot("A群", "2026-05-01T10:00:00"),
                                          snapshot("B群", "2026-05-02T09:00:00"),
                                          snapshot("C群", "2026-04-30T23:59:59")};
  EXPECT_TRUE(store.recent_snapshots().empty());
  EXPECT_EQ(store.insert_chat_snapshots(rows), 3);
  EXPECT_EQ(store.insert_chat_snapshots(std::span(rows).first(1)), 1);

  EXPECT_THAT(
      store.recent_snapshots(20),
      ElementsAre(SnapshotSummary{"B群", "2026-05-02T09:00:00", "ocr-chat-body", "/s/B群.txt"},
                  SnapshotSummary{"A群", "2026-05-01T10:00:00", "ocr-chat-body", "/s/A群.txt"},
                  SnapshotSummary{"A群", "2026-05-01T10:00:00", "ocr-chat-body", "/s/A群.txt"},
                  SnapshotSummary{"C群", "2026-04-30T23:59:59", "ocr-chat-body", "/s/C群.txt"}));
  EXPECT_EQ(store.recent_snapshots(1).size(), 1u);
}

TEST_F(StoreTest, FailedInsertIsRolledBackAsAWhole) {
  RawDb db = open_raw(db_path);
  exec_raw(db.get(),
           "CREATE TRIGGER refuse BEFORE INSERT ON message_events WHEN NEW.content = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  db.reset();
  EXPECT_THAT(
      [&] {
        insert(
            {event("A群", "good", hours_before_now(1)), event("A群", "bad", hours_before_now(1))});
      },
      ThrowsMessage<StoreError>(AllOf(HasSubstr("refused"), HasSubstr(db_path.string()))));
  EXPECT_EQ(store.total_event_count(), 0);
}

TEST_F(StoreTest, LockedDatabaseIsWaitedFor) {
  RawDb db = open_raw(db_path);
  exec_raw(db.get(), "BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    exec_raw(db.get(), "COMMIT");
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(insert({event("A群", "x", hours_before_now(1))}), 1);
  release.join();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(400));
}

TEST(Store, UnusableLocationsGiveStoreErrorsNamingThePath) {
  TempDir dir;
  testing::write_text(dir / "plain-file", "x");
  EXPECT_THAT([&] { EventStore store(dir / "plain-file/runtime/bridge.db"); },
              ThrowsMessage<StoreError>(HasSubstr((dir / "plain-file/runtime").string())));

  testing::write_text(dir / "not-a-db.db", std::string(4096, 'x'));
  const EventStore store(dir / "not-a-db.db");
  EXPECT_THAT([&] { store.ensure_schema(); },
              ThrowsMessage<StoreError>(
                  AllOf(HasSubstr((dir / "not-a-db.db").string()), HasSubstr("not a database"))));
}

}  // namespace
}  // namespace kestrune
