#include "watchers/notification_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "store.hpp"
#include "support/notification_fixture.hpp"
#include "support/sidebar_lines.hpp"
#include "support/test_support.hpp"
#include "watch_service.hpp"
#include "watch_stages.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::make_notification_payload;
using testing::NotificationDB;
using testing::PlistForm;
using testing::read_text;
using testing::ScopedEnv;
using testing::sidebar_ocr_lines;
using testing::StandInTools;
using testing::TempDir;
using testing::write_text;

// 2026-03-01 09:30:00 UTC.
constexpr double kStart = 1772357400.0;

std::string group_payload(const std::string& group, const std::string& body) {
  return make_notification_payload({group, body, "4242@chatroom"}, PlistForm::binary);
}
std::string contact_payload(const std::string& name, const std::string& body) {
  return make_notification_payload({name, body, "wxid_" + name}, PlistForm::xml);
}

MessageEvent stored_event(std::string chat, std::string content, std::string source) {
  return MessageEvent{.session_name = std::move(chat),
                      .session_kind = "contact",
                      .sender_name = "someone",
                      .sent_at = {2026, 2, 1, 8, 0, 0},
                      .content = std::move(content),
                      .source = std::move(source),
                      .external_id = "x"};
}

std::vector<std::string> summaries(const std::vector<MessageEvent>& events) {
  std::vector<std::string> out;
  for (const MessageEvent& e : events)
    out.push_back(e.source + " " + e.session_name + " " + e.sender_name + ": " + e.content);
  return out;
}

// A user's machine in miniature: HOME with the notification database, a working folder with
// the configuration's runtime folder, the stand-in capture and OCR tools, and a clock.
class NotificationDBEventWatcherTest : public ::testing::Test {
 protected:
  NotificationDBEventWatcherTest() {
    config_.source = "notification-db";
    config_.app_name = "WeChat";
    config_.db_path = (work_ / "runtime/bridge.db").string();
    config_.allowlist = {
        AllowlistEntry{.name = "张三", .kind = "contact", .trigger_send = true},
        AllowlistEntry{.name = "项目群", .kind = "group", .trigger_send = true},
    };
    show({});
  }

  std::unique_ptr<NotificationDBEventWatcher> start() {
    return std::make_unique<NotificationDBEventWatcher>(
        config_, [this] { return now_; }, diagnostics_);
  }
  void show(const std::vector<std::pair<std::string, std::string>>& rows) {
    tools_.set("KESTRUNE_TEST_OCR_LINES", sidebar_ocr_lines(rows));
  }
  // One poll followed by the reconciliation, as one pass of the watch loop sees them.
  std::vector<MessageEvent> pass(NotificationDBEventWatcher& watcher) {
    std::vector<MessageEvent> events = watcher.poll();
    for (MessageEvent& event : watcher.reconcile()) events.push_back(std::move(event));
    return events;
  }
  EventStore store() const {
    EventStore s(config_.db_path);
    s.ensure_schema();
    return s;
  }
  fs::path reader_state() const { return work_ / "runtime/notification_state.json"; }
  fs::path sidebar_state() const { return work_ / "runtime/sidebar_preview_state.json"; }

  TempDir home_;
  TempDir work_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedWorkingDir cwd_{work_.path()};
  StandInTools tools_;
  BridgeConfig config_;
  std::ostringstream diagnostics_;
  double now_ = kStart;
};

TEST_F(NotificationDBEventWatcherTest, EachNotificationBecomesOneIncomingEvent) {
  ScopedEnv tz("TZ", "CST-8");
  tzset();
  NotificationDB db(home_.path());
  db.add(1, group_payload("项目群", "李四：今天上线"), 3600.0);
  db.add(2, contact_payload("张三", "在吗"), std::nullopt);
  config_.outgoing_reconcile_enabled = false;
  const std::vector<MessageEvent> events = start()->poll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (MessageEvent{.session_name = "项目群",
                                     .session_kind = "group",
                                     .sender_name = "李四",
                                     .sent_at = {2001, 1, 1, 9, 0, 0},
                                     .content = "今天上线",
                                     .source = "notification-db",
                                     .external_id = "notif-1"}));
  // No delivery time: the poll's local time, to the second.
  EXPECT_EQ(events[1], (MessageEvent{.session_name = "张三",
                                     .session_kind = "contact",
                                     .sender_name = "张三",
                                     .sent_at = {2026, 3, 1, 17, 30, 0},
                                     .content = "在吗",
                                     .source = "notification-db",
                                     .external_id = "notif-2"}));
  tzset();
}

TEST_F(NotificationDBEventWatcherTest, FirstStartRemembersTheSidebarThenReportsTheUsersReply) {
  NotificationDB db(home_.path());
  auto watcher = start();
  show({{"张三", "在吗"}, {"项目群", "收到"}});
  EXPECT_TRUE(pass(*watcher).empty());
  EXPECT_EQ(read_text(sidebar_state()), "{\n  \"张三\": \"在吗\",\n  \"项目群\": \"收到\"\n}");

  // The user answers 张三 while a colleague posts in the group: incoming first, then outgoing.
  db.add(1, group_payload("项目群", "李四：报价已发"));
  now_ += 6;
  show({{"张三", "明天见"}, {"项目群", "收到"}});
  EXPECT_EQ(summaries(pass(*watcher)),
            (std::vector<std::string>{"notification-db 项目群 李四: 报价已发",
                                      "sidebar-outgoing 张三 我: 明天见"}));
}

TEST_F(NotificationDBEventWatcherTest, IncomingNotificationExplainsTheSameSidebarText) {
  NotificationDB db(home_.path());
  auto watcher = start();
  show({{"张三", "在吗"}});
  EXPECT_TRUE(pass(*watcher).empty());

  db.add(1, contact_payload("张三", "报价已发"));
  now_ += 6;
  show({{"张三", "报价已发"}});
  EXPECT_EQ(summaries(pass(*watcher)),
            std::vector<std::string>{"notification-db 张三 张三: 报价已发"});

  // The same text again after the 20 seconds, when the user wrote it back: outgoing.
  now_ += 6;
  show({{"张三", "好的"}});
  EXPECT_EQ(summaries(pass(*watcher)), std::vector<std::string>{"sidebar-outgoing 张三 我: 好的"});
}

TEST_F(NotificationDBEventWatcherTest, EmptySidebarStateIsSeededFromTheStore) {
  struct Case {
    std::optional<std::string> state_file;
    std::vector<std::string> first_scan;
  };
  const Case cases[] = {
      {std::nullopt, {"sidebar-outgoing 张三 我: 明天见"}},
      {"not json", {"sidebar-outgoing 张三 我: 明天见"}},
      {"{}", {"sidebar-outgoing 张三 我: 明天见"}},
      // Saved previews win over the store: nothing is seeded.
      {R"({"张三": "明天见"})", {}},
  };
  NotificationDB db(home_.path());
  for (const Case& c : cases) {
    fs::remove_all(work_ / "runtime");
    store().insert_events(std::vector<MessageEvent>{stored_event("张三", "在吗", "ocr-sidebar"),
                                                    stored_event("旧群", "散会", "ocr-sidebar")});
    if (c.state_file) write_text(sidebar_state(), *c.state_file);
    show({{"张三", "明天见"}});
    auto watcher = start();
    EXPECT_EQ(summaries(pass(*watcher)), c.first_scan) << c.state_file.value_or("(none)");
  }
  // The seeded chats stay in the state, the store's own order first.
  EXPECT_EQ(read_text(sidebar_state()), "{\n  \"张三\": \"明天见\"\n}");
  fs::remove(sidebar_state());
  auto watcher = start();
  pass(*watcher);
  EXPECT_EQ(read_text(sidebar_state()), "{\n  \"张三\": \"明天见\",\n  \"旧群\": \"散会\"\n}");
}

TEST_F(NotificationDBEventWatcherTest, FirstRunRepairWhileTheStoreHoldsNoNotificationEvent) {
  struct Case {
    const char* stored_source;  // nullptr: an empty store
    std::int64_t first_delivered;
  };
  const Case cases[] = {
      {nullptr, 11},            // reset to 60 - 50
      {"ocr-sidebar", 11},      // other sources do not count
      {"notification-db", 56},  // the reader's saved number stays
  };
  config_.outgoing_reconcile_enabled = false;
  NotificationDB db(home_.path());
  for (int i = 1; i <= 60; ++i) db.add_message(i);
  for (const Case& c : cases) {
    fs::remove_all(work_ / "runtime");
    if (c.stored_source)
      store().insert_events(std::vector{stored_event("x", "y", c.stored_source)});
    write_text(reader_state(), "{\n  \"last_rec_id\": 55\n}");
    const std::vector<MessageEvent> events = start()->poll();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().external_id, "notif-" + std::to_string(c.first_delivered))
        << (c.stored_source ? c.stored_source : "empty store");
    EXPECT_EQ(events.back().external_id, "notif-60");
  }
}

TEST_F(NotificationDBEventWatcherTest, FirstRunRepairIgnoresEveryFailure) {
  config_.outgoing_reconcile_enabled = false;
  write_text(reader_state(), "{\n  \"last_rec_id\": 55\n}");
  // No notification database at all: the watcher starts, and its poll says what is wrong.
  auto watcher = start();
  EXPECT_EQ(read_text(reader_state()), "{\n  \"last_rec_id\": 55\n}");
  EXPECT_THAT([&] { watcher->poll(); },
              ThrowsMessage<NotificationDBError>(
                  StrEq("Notification DB not found: " +
                        (home_.path() / testing::kNotificationDbRelativePath).string())));

  // WeChat not in the database.
  NotificationDB db(home_.path(), {{3, "com.apple.mail"}});
  start();
  EXPECT_EQ(read_text(reader_state()), "{\n  \"last_rec_id\": 55\n}");
}

TEST_F(NotificationDBEventWatcherTest, UnreadablePayloadIsReportedOnceAndTheWatchGoesOn) {
  config_.outgoing_reconcile_enabled = false;
  config_.notification_keywords = {"text"};
  NotificationDB db(home_.path());
  db.add_message(1);
  db.add(2, "not a property list");
  db.add_message(3);
  const EventStore events = store();
  auto watcher = start();
  EXPECT_EQ(_poll_and_store_events(config_, events, *watcher), 2);
  const std::string reported =
      "Skipped unreadable notification: Failed to parse notification plist for rec_id=2: not a "
      "binary or XML property list\n";
  EXPECT_EQ(diagnostics_.str(), reported);

  db.add_message(4);
  EXPECT_EQ(_poll_and_store_events(config_, events, *watcher), 1);
  EXPECT_EQ(_poll_and_store_events(config_, events, *start()), 0);
  EXPECT_EQ(diagnostics_.str(), reported);
  EXPECT_EQ(events.total_event_count("notification-db"), 3);
}

TEST_F(NotificationDBEventWatcherTest, EachWatchPassStoresNotificationsThenTheUsersReplies) {
  config_.allowlist = {AllowlistEntry{.name = "张三", .kind = "contact", .trigger_send = true},
                       AllowlistEntry{.name = "李四", .kind = "contact", .trigger_receive = false}};
  NotificationDB db(home_.path());
  db.add(1, contact_payload("张三", "在吗"));
  db.add(2, contact_payload("李四", "不存"));
  WatchSink quiet;
  WatchService service(make_snapshot(config_), watch_command_stages(), quiet,
                       {.make_watcher = [this](const ConfigSnapshot& config) {
                         return std::make_unique<NotificationDBEventWatcher>(
                             *config, [this] { return now_; }, diagnostics_);
                       }});
  show({{"张三", "在吗"}, {"李四", "不存"}});
  EXPECT_EQ(service.run_pass().inserted, 1);
  now_ += 6;
  show({{"张三", "明天见"}, {"李四", "也不存"}});
  EXPECT_EQ(service.run_pass().inserted, 1);
  now_ += 1;  // within the interval: no scan, nothing new
  show({{"张三", "后天见"}});
  EXPECT_EQ(service.run_pass().inserted, 0);

  const EventStore events = store();
  EXPECT_EQ(events.total_event_count("notification-db"), 1);
  EXPECT_EQ(events.total_event_count("sidebar-outgoing"), 1);
  EXPECT_EQ(events.latest_preview_by_session(),
            (std::map<std::string, std::string>{{"张三", "明天见"}}));
}

}  // namespace
}  // namespace kestrune
