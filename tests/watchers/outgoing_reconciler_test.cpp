#include "watchers/outgoing_reconciler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/sidebar_lines.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using testing::read_text;
using testing::sidebar_ocr_lines;
using testing::StandInTools;
using testing::TempDir;
using Rows = std::vector<std::pair<std::string, std::string>>;

// 2026-03-01 09:30:00 UTC.
constexpr double kStart = 1772357400.0;

// A reconciler on a state file in a temporary folder, the stand-in capture and OCR tools
// showing whatever the test puts in the sidebar, and a clock the test moves.
class ReconcilerTest : public ::testing::Test {
 protected:
  ReconcilerTest() {
    config_.app_name = "WeChat";
    config_.allowlist = {
        AllowlistEntry{.name = "张三", .kind = "contact", .trigger_send = true},
        AllowlistEntry{.name = "项目群", .kind = "group", .trigger_send = true},
        AllowlistEntry{.name = "李四", .kind = "contact", .trigger_send = false},
        AllowlistEntry{.name = "王五", .kind = "contact", .enabled = false, .trigger_send = true},
    };
    tools_.set("KESTRUNE_TEST_SCREENCAPTURE_LOG", (dir_ / "captures.log").string());
  }

  OutgoingReconciler make(SidebarPreviewState state = {}) {
    return OutgoingReconciler(
        state_file_, std::move(state), [this] { return now_; }, diagnostics_);
  }
  void show(const Rows& rows) { tools_.set("KESTRUNE_TEST_OCR_LINES", sidebar_ocr_lines(rows)); }
  int captures() const {
    if (!fs::exists(dir_ / "captures.log")) return 0;
    const std::string log = read_text(dir_ / "captures.log");
    return static_cast<int>(std::count(log.begin(), log.end(), '\n'));
  }
  static std::vector<std::string> contents(const std::vector<MessageEvent>& events) {
    std::vector<std::string> out;
    for (const MessageEvent& event : events)
      out.push_back(event.session_name + "=" + event.content);
    return out;
  }

  TempDir dir_;
  testing::ScopedWorkingDir cwd_{dir_.path()};
  StandInTools tools_;
  BridgeConfig config_;
  fs::path state_file_ = dir_ / "runtime/sidebar_preview_state.json";
  std::ostringstream diagnostics_;
  double now_ = kStart;
};

TEST_F(ReconcilerTest, FirstSightIsRememberedAndAChangedPreviewIsTheUsersMessage) {
  OutgoingReconciler reconciler = make();
  show({{"张三", "在吗"}, {"项目群", "周报已发"}, {"李四", "好的"}});
  EXPECT_TRUE(reconciler.reconcile(config_).empty());
  // "周报已发" holds 周, a time word: it is no preview, so the group is not seen at all.
  EXPECT_EQ(read_text(state_file_), "{\n  \"张三\": \"在吗\"\n}");

  now_ += 6.5;
  show({{"项目群", "收到"}, {"张三", "明天见"}});
  const std::vector<MessageEvent> events = reconciler.reconcile(config_);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (MessageEvent{.session_name = "张三",
                                     .session_kind = "contact",
                                     .sender_name = "我",
                                     .sent_at = local_from_unix(1772357406),
                                     .content = "明天见",
                                     .source = "sidebar-outgoing",
                                     .external_id = "outgoing:张三:1772357406:明天见"}));
  // Insertion order: the loaded chat keeps its place, the new one follows.
  EXPECT_EQ(read_text(state_file_), "{\n  \"张三\": \"明天见\",\n  \"项目群\": \"收到\"\n}");

  // Unchanged: nothing, but the file is written again and stays the same.
  now_ += 6;
  EXPECT_TRUE(reconciler.reconcile(config_).empty());
  EXPECT_EQ(captures(), 3);
}

TEST_F(ReconcilerTest, ChatsWithoutTheSendTriggerNeverEnterTheState) {
  SidebarPreviewState saved;
  saved.set("李四", "旧的");
  saved.set("王五", "旧的");
  OutgoingReconciler reconciler = make(saved);
  show({{"李四", "新的"}, {"王五", "新的"}});
  EXPECT_TRUE(reconciler.reconcile(config_).empty());
  EXPECT_EQ(read_text(state_file_), "{\n  \"李四\": \"旧的\",\n  \"王五\": \"旧的\"\n}");

  // Nothing seen at all still writes the (empty) state.
  fs::remove(state_file_);
  OutgoingReconciler empty = make();
  now_ += 10;
  EXPECT_TRUE(empty.reconcile(config_).empty());
  EXPECT_EQ(read_text(state_file_), "{}");
}

TEST_F(ReconcilerTest, AnIncomingNotificationExplainsTheSameTextForTwentySeconds) {
  struct Case {
    double seconds_after_notification;
    const char* notified;
    const char* title;
    bool outgoing;
  };
  const Case cases[] = {
      {20, "报价已发", "张三", false},       {21, "报价已发", "张三", true},
      {0, "  报价已发 ", "张三", false},      // compared trimmed
      {5, "报价已发了", "张三", true},        // another text
      {5, "报价已发", "张三（外包）", true},  // memory keyed by the notification's title
  };
  for (const Case& c : cases) {
    SidebarPreviewState saved;
    saved.set("张三", "在吗");
    OutgoingReconciler reconciler = make(saved);
    reconciler.remember_incoming(c.title, c.notified, now_);
    now_ += c.seconds_after_notification;
    show({{"张三", "报价已发"}});
    EXPECT_EQ(reconciler.reconcile(config_).size(), c.outgoing ? 1u : 0u)
        << c.seconds_after_notification << " " << c.notified << " " << c.title;
    now_ += 100;
  }
}

TEST_F(ReconcilerTest, OwnMessagePrefixIsRemovedBeforeComparing) {
  struct Case {
    const char* preview;
    const char* normalized;
  };
  const Case cases[] = {
      {"我:收到", "收到"},          {"我：收到", "收到"},
      {"  我： 收到 ", "收到"},     {"我：", ""},
      {"我：我：收到", "我：收到"}, {"我们:收到", "我们:收到"},
      {"\u3000收到\u3000", "收到"}, {"说我：收到", "说我：收到"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_normalize_own_preview(c.preview), c.normalized) << c.preview;

  // Through the sidebar: an ASCII colon makes the text a time label there, so only the
  // full-width form reaches the comparison.
  SidebarPreviewState saved;
  saved.set("张三", "收到");
  saved.set("项目群", "好");
  OutgoingReconciler reconciler = make(saved);
  show({{"张三", "我：收到"}, {"项目群", "我： "}});
  EXPECT_TRUE(reconciler.reconcile(config_).empty());
  EXPECT_EQ(read_text(state_file_), "{\n  \"张三\": \"收到\",\n  \"项目群\": \"好\"\n}");
}

TEST_F(ReconcilerTest, ScansAtMostOncePerIntervalOfAtLeastOneSecond) {
  struct Case {
    std::int64_t configured;
    double step;
    std::vector<int> captures;  // after each of four calls
  };
  const Case cases[] = {
      {6, 3, {1, 1, 2, 2}},  // 0, 3 (too soon), 6, 9 (too soon)
      {6, 6, {1, 2, 3, 4}},
      {0, 0.5, {1, 1, 2, 2}},  // 0 counts as 1 second
      {-5, 1, {1, 2, 3, 4}},
  };
  show({{"张三", "在吗"}});
  for (const Case& c : cases) {
    fs::remove(dir_ / "captures.log");
    config_.outgoing_reconcile_seconds = c.configured;
    OutgoingReconciler reconciler = make();
    std::vector<int> seen;
    for (int i = 0; i < 4; ++i) {
      reconciler.reconcile(config_);
      seen.push_back(captures());
      now_ += c.step;
    }
    EXPECT_EQ(seen, c.captures) << c.configured << " every " << c.step;
  }

  config_.outgoing_reconcile_enabled = false;
  fs::remove(dir_ / "captures.log");
  now_ += 100;
  EXPECT_TRUE(make().reconcile(config_).empty());
  EXPECT_EQ(captures(), 0);
}

TEST_F(ReconcilerTest, FailedCaptureWritesNothingAndWaitsAFullInterval) {
  SidebarPreviewState saved;
  saved.set("张三", "在吗");
  OutgoingReconciler reconciler = make(saved);
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "fail");
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_STDERR", "could not create image from display");
  show({{"张三", "明天见"}});
  EXPECT_TRUE(reconciler.reconcile(config_).empty());
  EXPECT_FALSE(fs::exists(state_file_));

  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "write");
  now_ += 5;
  EXPECT_TRUE(reconciler.reconcile(config_).empty());  // still within the interval
  now_ += 1;
  EXPECT_EQ(contents(reconciler.reconcile(config_)), std::vector<std::string>{"张三=明天见"});
  EXPECT_EQ(diagnostics_.str(), "");
}

TEST_F(ReconcilerTest, EveryPreviewIsComparedWithTheStateBeforeTheScan) {
  // The name recognised on two lines with two previews: both differ from the saved one.
  SidebarPreviewState saved;
  saved.set("张三", "在吗");
  OutgoingReconciler reconciler = make(saved);
  show({{"张三", "第一句"}, {"张三", "第二句"}, {"张三", "我：第二句"}});
  const std::vector<MessageEvent> events = reconciler.reconcile(config_);
  EXPECT_EQ(contents(events), (std::vector<std::string>{"张三=第一句", "张三=第二句"}));
  EXPECT_EQ(read_text(state_file_), "{\n  \"张三\": \"第二句\"\n}");

  // The same text in a later scan is a new message with its own id.
  now_ += 7;
  show({{"张三", "第一句"}});
  const std::vector<MessageEvent> later = reconciler.reconcile(config_);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_NE(later[0].external_id, events[0].external_id);
}

TEST_F(ReconcilerTest, StateThatCannotBeWrittenIsReportedAndTheEventsStay) {
  fs::create_directories(state_file_);  // a folder where the file should be
  SidebarPreviewState saved;
  saved.set("张三", "在吗");
  OutgoingReconciler reconciler = make(saved);
  show({{"张三", "明天见"}});
  EXPECT_EQ(contents(reconciler.reconcile(config_)), std::vector<std::string>{"张三=明天见"});
  EXPECT_NE(diagnostics_.str().find("Cannot save the sidebar preview state: "), std::string::npos)
      << diagnostics_.str();
  // Memory holds the new state: the next scan compares with it.
  now_ += 6;
  EXPECT_TRUE(reconciler.reconcile(config_).empty());
}

TEST(SidebarPreviewState, LoadsTextPairsOnlyAndKeepsTheirOrder) {
  TempDir dir;
  const fs::path file = dir / "sidebar_preview_state.json";
  struct Case {
    std::string content;
    std::string saved;  // what save writes after loading
  };
  const Case cases[] = {
      {R"({"b": "1", "a": "2", "n": 3, "x": null, "o": {"k": "v"}, "c": "é"})",
       "{\n  \"b\": \"1\",\n  \"a\": \"2\",\n  \"c\": \"é\"\n}"},
      {R"(["a", "b"])", "{}"},
      {"not json", "{}"},
      {"", "{}"},
      {R"({"项目群": "我：收到\n第二行"})", "{\n  \"项目群\": \"我：收到\\n第二行\"\n}"},
  };
  for (const Case& c : cases) {
    testing::write_text(file, c.content);
    SidebarPreviewState::load(file).save(file);
    EXPECT_EQ(read_text(file), c.saved) << c.content;
  }
  EXPECT_TRUE(SidebarPreviewState::load(dir / "missing.json").empty());

  SidebarPreviewState state = SidebarPreviewState::load(file);
  state.seed({{"甲", "x"}, {"项目群", "不替换"}});
  state.set("乙", "y");
  state.set("项目群", "替换");
  state.save(file);
  EXPECT_EQ(read_text(file), "{\n  \"项目群\": \"替换\",\n  \"甲\": \"x\",\n  \"乙\": \"y\"\n}");
}

}  // namespace
}  // namespace kestrune
