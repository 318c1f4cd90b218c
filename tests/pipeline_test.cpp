#include "pipeline.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cli.hpp"
#include "macos_accessibility.hpp"
#include "macos_capture.hpp"
#include "notification_db.hpp"
#include "ocr.hpp"
#include "store.hpp"
#include "support/test_support.hpp"
#include "watch_command.hpp"
#include "watch_stages.hpp"

namespace kestrune {
namespace {

AllowlistEntry entry(std::string name, std::string kind, bool receive, bool send, bool at_me,
                     bool enabled = true) {
  return AllowlistEntry{.name = std::move(name),
                        .kind = std::move(kind),
                        .enabled = enabled,
                        .trigger_receive = receive,
                        .trigger_send = send,
                        .trigger_at_me = at_me};
}

BridgeConfig filter_config() {
  BridgeConfig config;
  config.allowlist = {
      entry("张三", "contact", true, true, false),
      entry("赵六", "contact", true, false, false),
      entry("李四", "contact", false, false, false),
      entry("王五", "contact", true, true, true, /*enabled=*/false),
      entry("工程群", "group", false, false, true),
      // Both match "项目组周会"; the earlier one decides.
      entry("项目", "group", false, false, false),
      entry("项目组周会", "group", true, false, false),
  };
  return config;
}

MessageEvent event(std::string source, std::string kind, std::string session, std::string sender,
                   std::string content) {
  return MessageEvent{.session_name = std::move(session),
                      .session_kind = std::move(kind),
                      .sender_name = std::move(sender),
                      .sent_at = LocalDateTime{2026, 3, 1, 9, 30, 0},
                      .content = std::move(content),
                      .source = std::move(source)};
}

TEST(Filter, DecisionTable) {
  using Words = std::vector<std::string>;
  const Words work{"  合同 ", "Contract"};
  const Words ads{" 广告 ", ""};
  struct Case {
    const char* title;
    const char* source;
    const char* kind;
    const char* session;
    const char* sender;
    const char* content;
    Words keywords;
    Words excludes;
    bool kept;
  };
  const Case cases[] = {
      {"receive trigger", "mock", "contact", "张三", "张三", "hi", {}, {}, true},
      {"bracketed note in the title",
       "ocr-sidebar",
       "contact",
       "张三 (销售)",
       "x",
       "hi",
       {},
       {},
       true},
      {"outgoing with send trigger",
       "sidebar-outgoing",
       "contact",
       "张三",
       "我",
       "ok",
       {},
       {},
       true},
      {"outgoing needs send even when receive is on and mentioned",
       "sidebar-outgoing",
       "contact",
       "赵六",
       "我",
       "@赵六 ok",
       work,
       {},
       false},
      {"outgoing is not kept by at-me",
       "sidebar-outgoing",
       "group",
       "工程群",
       "我",
       "@all",
       {},
       {},
       false},
      {"receive off, at-me off",
       "ocr-sidebar",
       "contact",
       "李四",
       "李四",
       "@李四 看下",
       {},
       {},
       false},
      {"disabled entry keeps nothing", "mock", "contact", "王五", "王五", "@me", {}, {}, false},
      {"at-me by at-sign", "ocr-sidebar", "group", "工程群", "老板", "@张三 看下", {}, {}, true},
      {"at-me by 艾特", "ocr-sidebar", "group", "工程群", "老板", "艾特一下", {}, {}, true},
      {"at-me by the sender's name",
       "ocr-sidebar",
       "group",
       "工程群",
       "@Boss",
       "收到",
       {},
       {},
       true},
      {"full-width at-sign is no mention",
       "ocr-sidebar",
       "group",
       "工程群",
       "老板",
       "＠张三",
       {},
       {},
       false},
      {"at-me group without a mention",
       "ocr-sidebar",
       "group",
       "工程群",
       "老板",
       "收到",
       {},
       {},
       false},
      {"keywords only for the notification database",
       "ocr-sidebar",
       "group",
       "工程群",
       "老板",
       "合同",
       work,
       {},
       false},
      {"allowlisted but muted notification kept by a keyword",
       "notification-db",
       "group",
       "工程群",
       "老板",
       "合同已发",
       work,
       {},
       true},
      {"unlisted notification with a keyword",
       "notification-db",
       "group",
       "陌生群",
       "某人",
       "请确认合同",
       work,
       {},
       true},
      {"keyword only in the sender's name",
       "notification-db",
       "contact",
       "陌生人",
       "合同部",
       "你好",
       work,
       {},
       true},
      {"keyword only in the chat name",
       "notification-db",
       "group",
       "合同评审",
       "某人",
       "你好",
       work,
       {},
       true},
      {"keywords are case-sensitive",
       "notification-db",
       "contact",
       "陌生人",
       "某人",
       "contract ready",
       work,
       {},
       false},
      {"exclude keyword vetoes", "notification-db", "group", "陌生群", "某人", "合同广告", work,
       ads, false},
      {"no keywords configured",
       "notification-db",
       "group",
       "陌生群",
       "某人",
       "合同",
       {},
       {},
       false},
      {"blank keywords only",
       "notification-db",
       "group",
       "陌生群",
       "某人",
       "合 同",
       {"  ", ""},
       {},
       false},
      {"unlisted non-notification", "mock", "contact", "陌生人", "陌生人", "合同", work, {}, false},
      {"contact kind does not find the group entry",
       "notification-db",
       "contact",
       "工程群",
       "老板",
       "@all",
       {},
       {},
       false},
      {"contact kind kept only by keyword",
       "notification-db",
       "contact",
       "工程群",
       "老板",
       "@all 合同",
       work,
       {},
       true},
      {"first matching entry decides",
       "ocr-sidebar",
       "group",
       "项目组周会",
       "x",
       "hi",
       {},
       {},
       false},
  };
  for (const Case& c : cases) {
    BridgeConfig config = filter_config();
    config.notification_keywords = c.keywords;
    config.notification_exclude_keywords = c.excludes;
    EXPECT_EQ(_is_allowed(config, event(c.source, c.kind, c.session, c.sender, c.content)), c.kept)
        << c.title;
  }
}

TEST(Filter, KeepsInputOrder) {
  const BridgeConfig config = filter_config();
  const std::vector<MessageEvent> events{
      event("mock", "contact", "张三", "张三", "1"),
      event("mock", "contact", "陌生人", "陌生人", "2"),
      event("ocr-sidebar", "group", "工程群", "x", "@3"),
      event("mock", "contact", "张三", "张三", "4"),
  };
  const std::vector<MessageEvent> kept = filter_allowed_events(config, events);
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0], events[0]);
  EXPECT_EQ(kept[1], events[2]);
  EXPECT_EQ(kept[2], events[3]);
}

TEST(Filter, ResolveEntryByKindAndOrder) {
  const BridgeConfig config = filter_config();
  EXPECT_EQ(resolve_allowed_entry(config, "项目组周会")->name, "项目");
  EXPECT_EQ(resolve_allowed_entry(config, "工程群", "group")->name, "工程群");
  EXPECT_EQ(resolve_allowed_entry(config, "工程群", "contact"), std::nullopt);
  // The disabled entry is passed over, not an end of the search.
  BridgeConfig shadowed = config;
  shadowed.allowlist.insert(shadowed.allowlist.begin(),
                            entry("张三", "contact", true, true, false, false));
  const auto found = resolve_allowed_entry(shadowed, "张三", "contact");
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->enabled);
}

class FixedWatcher : public Watcher {
 public:
  FixedWatcher(BridgeConfig config, std::vector<MessageEvent> events)
      : Watcher(std::move(config)), events_(std::move(events)) {}
  std::vector<MessageEvent> poll() override { return events_; }

 private:
  std::vector<MessageEvent> events_;
};

TEST(PollAndStore, StoresOnlyAllowedEventsOnce) {
  testing::TempDir dir;
  BridgeConfig config = filter_config();
  config.db_path = (dir / "runtime/bridge.db").string();
  const EventStore store(config.db_path);
  store.ensure_schema();
  FixedWatcher watcher(config, {event("mock", "contact", "张三", "张三", "1"),
                                event("mock", "contact", "陌生人", "陌生人", "2"),
                                event("mock", "contact", "张三", "张三", "3")});
  EXPECT_EQ(_poll_and_store_events(config, store, watcher), 2);
  EXPECT_EQ(_poll_and_store_events(config, store, watcher), 0);
  EXPECT_EQ(store.total_event_count(), 2);
}

// Each poll runs the next step; past the last step a poll finds nothing.
class ScriptedWatcher : public Watcher {
 public:
  using Step = std::function<std::vector<MessageEvent>()>;
  ScriptedWatcher(BridgeConfig config, std::vector<Step> steps)
      : Watcher(std::move(config)), steps_(std::move(steps)) {}
  std::vector<MessageEvent> poll() override {
    return next_ < steps_.size() ? steps_[next_++]() : std::vector<MessageEvent>{};
  }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

template <typename Error>
ScriptedWatcher::Step fail_with(const char* text) {
  return [text]() -> std::vector<MessageEvent> { throw Error(text); };
}

TEST(WatchLoop, PlatformErrorsEndItOnOutputOthersPropagate) {
  const auto nothing = [] { return std::vector<MessageEvent>{}; };
  const std::string banner = "Watching with source=ocr every 0s. Press Ctrl+C to stop.\n";
  struct Case {
    const char* title;
    WatchMode mode;
    std::vector<ScriptedWatcher::Step> steps;
    const char* error;
    bool on_output;  // expected by watch: the command line prints it on standard output
  };
  const Case cases[] = {
      {"once, OCR",
       WatchMode::once,
       {fail_with<OCRError>("OCR tool failed")},
       "OCR tool failed",
       true},
      {"once, capture",
       WatchMode::once,
       {fail_with<ScreenCaptureError>("no window")},
       "no window",
       true},
      {"loop, accessibility on the third pass",
       WatchMode::until_stopped,
       {nothing, nothing, fail_with<AccessibilityError>("not trusted")},
       "not trusted",
       true},
      {"once, another error",
       WatchMode::once,
       {fail_with<std::runtime_error>("db gone")},
       "db gone",
       false},
      {"loop, notification database",
       WatchMode::until_stopped,
       {fail_with<NotificationDBError>("Notification DB not found: /x")},
       "Notification DB not found: /x",
       false},
      {"loop, not implemented",
       WatchMode::until_stopped,
       {fail_with<NotImplementedError>("later")},
       "later",
       false},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    BridgeConfig config = filter_config();
    config.source = "ocr";
    config.poll_seconds = 0;
    config.db_path = (dir / "bridge.db").string();
    EventStore(config.db_path).ensure_schema();
    const auto scripted = [&](const ConfigSnapshot& snapshot) {
      return std::make_unique<ScriptedWatcher>(*snapshot, c.steps);
    };
    std::ostringstream out;
    EXPECT_THAT([&] { run_watch_command(config, c.mode, out, scripted); },
                ::testing::Throws<std::exception>(::testing::AllOf(
                    ::testing::Property(&std::exception::what, ::testing::StrEq(c.error)),
                    ::testing::ResultOf(
                        [](const std::exception& e) { return _command_expects("watch", e); },
                        c.on_output))))
        << c.title;
    EXPECT_EQ(out.str(), c.mode == WatchMode::once ? "" : banner) << c.title;
  }
}

}  // namespace
}  // namespace kestrune
