#include "watchers/accessibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store.hpp"
#include "support/test_support.hpp"
#include "watch_stages.hpp"

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::StandInTools;
using testing::TempDir;

UIElement element(std::string text, int x, int y, std::string role = "AXStaticText") {
  return UIElement{std::move(role), std::move(text), "", "", x, y, 100, 20};
}

TEST(AccessibilityPreview, NearestUsableTextBesideTheName) {
  struct Case {
    const char* title;
    std::vector<UIElement> others;
    const char* preview;
  };
  const Case cases[] = {
      {"time label and badge are passed over",
       {element("12:30", 300, 100), element("12", 380, 120), element("明天开会", 80, 125)},
       "明天开会"},
      {"beyond reach", {element("明天开会", 80, 139)}, ""},
      {"exactly at reach", {element("明天开会", 80, 138), element("更远", 80, 61)}, "明天开会"},
      {"equal distance: further left wins",
       {element("下面的", 90, 120), element("上面的", 80, 80)},
       "上面的"},
      {"nearer wins over further left", {element("远", 10, 130), element("近", 200, 110)}, "近"},
      {"four digits are a preview here", {element("2024", 80, 120)}, "2024"},
      {"three digits are a counter", {element("999", 80, 110)}, ""},
      {"the name's own text again is no preview",
       {element(" 张三 ", 80, 110), element("好的", 80, 130)},
       "好的"},
      {"another chat's name may be the preview", {element("工程群", 80, 118)}, "工程群"},
      {"time words and separators",
       {element("昨天", 80, 110), element("a/b", 80, 112), element("x-y", 80, 114),
        element("周报", 80, 116), element("9 PM", 80, 118)},
       ""},
  };
  for (const Case& c : cases) {
    std::vector<UIElement> sidebar{element("张三", 80, 100)};
    sidebar.insert(sidebar.end(), c.others.begin(), c.others.end());
    EXPECT_EQ(_find_preview_text(sidebar, 0), c.preview) << c.title;
  }
}

TEST(AccessibilitySidebar, OnlyPositionedNameRolesNearTheLeftEdge) {
  const std::vector<UIElement> sidebar = _sidebar_elements({
      element("b", 10, 50),
      element("far right", 421, 10),
      element("edge", 420, 10),
      element("image", 10, 10, "AXImage"),
      element("   ", 10, 10),
      UIElement{"AXStaticText", "no position", "", "", {}, {}, {}, {}},
      element("a", 10, 50, "AXButton"),
      element("field", 5, 50, "AXTextField"),
  });
  std::vector<std::string> texts;
  for (const UIElement& e : sidebar) texts.push_back(e.text());
  EXPECT_EQ(texts, (std::vector<std::string>{"edge", "field", "a", "b"}));
}

class AccessibilityWatcherTest : public ::testing::Test {
 protected:
  AccessibilityWatcherTest() {
    config_.app_name = "WeChat";
    config_.db_path = (dir_ / "runtime/bridge.db").string();
    config_.allowlist = {AllowlistEntry{.name = "张三", .kind = "contact"},
                         AllowlistEntry{.name = "工程群", .kind = "group"}};
  }

  void show(const std::string& dump) { tools_.set("KESTRUNE_TEST_OSASCRIPT_DUMP", dump); }

  TempDir dir_;
  StandInTools tools_;
  BridgeConfig config_;
  LocalDateTime now_{2026, 3, 1, 9, 30, 0};
  std::function<LocalDateTime()> clock_ = [this] { return now_ = add_seconds(now_, 5); };
};

TEST_F(AccessibilityWatcherTest, ReportsPreviewsAndStoresAnUnchangedOneOnce) {
  show(
      "AXStaticText\t张三\t\t\t80,100\t120,20\n"
      "AXStaticText\t12:30\t\t\t360,100\t40,20\n"
      "AXStaticText\t\t收到，明天见\t\t80,124\t200,20\n"
      "AXStaticText\t工程群\t\t\t80,200\t120,20\n"
      "AXStaticText\t3\t\t\t380,200\t20,20\n"
      "AXStaticText\t周五评审\t\t\t80,224\t200,20\n"
      "AXStaticText\t会议纪要\t\t\t600,224\t200,20");
  AccessibilityWatcher watcher(config_, clock_);
  const std::vector<MessageEvent> events = watcher.poll();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (MessageEvent{.session_name = "张三",
                                     .session_kind = "contact",
                                     .sender_name = "张三",
                                     .sent_at = {2026, 3, 1, 9, 30, 5},
                                     .content = "收到，明天见",
                                     .source = "accessibility-preview",
                                     .external_id = "张三|收到，明天见"}));

  const EventStore store(config_.db_path);
  store.ensure_schema();
  EXPECT_EQ(_poll_and_store_events(config_, store, watcher), 1);
  EXPECT_EQ(_poll_and_store_events(config_, store, watcher), 0);
  EXPECT_EQ(store.total_event_count(), 1);
}

TEST_F(AccessibilityWatcherTest, SidebarBeyondTheLeftMarginIsNotRead) {
  show("AXStaticText\t张三\t\t\t500,100\t120,20\nAXStaticText\t在吗\t\t\t500,120\t120,20");
  EXPECT_TRUE(AccessibilityWatcher(config_, clock_).poll().empty());
}

TEST_F(AccessibilityWatcherTest, MissingPermissionStopsWithTheSettingsHint) {
  tools_.set("KESTRUNE_TEST_OSASCRIPT_PROBE", "OK:false");
  EXPECT_THAT([&] { AccessibilityWatcher(config_, clock_).poll(); },
              ThrowsMessage<AccessibilityError>(StrEq(
                  "System Events accessibility is disabled.\nOpen System Settings > Privacy & "
                  "Security > Accessibility, and allow your terminal or Codex to control this "
                  "Mac.")));
}

TEST_F(AccessibilityWatcherTest, WeChatNotRunning) {
  show("ERROR:PROCESS_NOT_FOUND");
  EXPECT_THROW(AccessibilityWatcher(config_, clock_).poll(), AccessibilityError);
}

}  // namespace
}  // namespace kestrune
