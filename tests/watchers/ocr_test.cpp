#include "watchers/ocr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "macos_capture.hpp"
#include "store.hpp"
#include "support/test_support.hpp"
#include "watch_stages.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::StandInTools;
using testing::TempDir;

// Two allowlisted rows in view: 张三 with a time label and a message below, and a group.
constexpr const char* kSidebar =
    "张三\t0.2\t0.90\t0.3\t0.03\n"
    "12:30\t0.8\t0.90\t0.1\t0.03\n"
    "在吗\t0.2\t0.86\t0.5\t0.03\n"
    "南部工程群\t0.2\t0.70\t0.3\t0.03\n"
    "报价已发\t0.2\t0.66\t0.5\t0.03\n"
    "王五\t0.2\t0.50\t0.3\t0.03\n"
    "不相干\t0.2\t0.46\t0.5\t0.03\n";

class OCRWatcherTest : public ::testing::Test {
 protected:
  OCRWatcherTest() {
    config_.app_name = "WeChat";
    config_.source = "ocr";
    config_.db_path = (dir_ / "runtime/bridge.db").string();
    config_.allowlist = {
        AllowlistEntry{.name = "张三", .kind = "contact"},
        AllowlistEntry{.name = "工程公司南部群", .kind = "group", .aliases = {"南部工程群"}}};
    tools_.set("KESTRUNE_TEST_OCR_LINES", kSidebar);
  }

  // A clock that moves on by one poll interval each time it is read.
  std::function<LocalDateTime()> ticking_clock() {
    return [this] {
      now_ = add_seconds(now_, 5);
      return now_;
    };
  }

  TempDir dir_;
  testing::ScopedWorkingDir cwd_{dir_.path()};
  StandInTools tools_;
  BridgeConfig config_;
  LocalDateTime now_{2026, 3, 1, 9, 30, 0};
};

TEST_F(OCRWatcherTest, ReportsEachVisibleAllowlistedPreview) {
  OCRWatcher watcher(config_, ticking_clock());
  const std::vector<MessageEvent> events = watcher.poll();
  const LocalDateTime first_poll{2026, 3, 1, 9, 30, 5};
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (MessageEvent{.session_name = "张三",
                                     .session_kind = "contact",
                                     .sender_name = "张三",
                                     .sent_at = first_poll,
                                     .content = "在吗",
                                     .source = "ocr-sidebar",
                                     .external_id = "张三|在吗"}));
  EXPECT_EQ(events[1].session_name, "工程公司南部群");
  EXPECT_EQ(events[1].session_kind, "group");
  EXPECT_EQ(events[1].content, "报价已发");
  EXPECT_TRUE(fs::exists(dir_ / "runtime/wechat_sidebar_live.png"));
}

TEST_F(OCRWatcherTest, UnchangedSidebarIsStoredOnceAcrossPollsAndRestarts) {
  const EventStore store(config_.db_path);
  store.ensure_schema();
  OCRWatcher watcher(config_, ticking_clock());
  EXPECT_EQ(_poll_and_store_events(config_, store, watcher), 2);
  EXPECT_EQ(_poll_and_store_events(config_, store, watcher), 0);
  OCRWatcher restarted(config_, ticking_clock());
  EXPECT_EQ(_poll_and_store_events(config_, store, restarted), 0);
  // A new message in one chat is stored; the other chat's unchanged preview is not.
  tools_.set("KESTRUNE_TEST_OCR_LINES", std::string(kSidebar) + "张三\t0.2\t0.30\t0.3\t0.03\n" +
                                            "明天见\t0.2\t0.26\t0.5\t0.03\n");
  EXPECT_EQ(_poll_and_store_events(config_, store, watcher), 1);
  EXPECT_EQ(store.total_event_count(), 3);
}

TEST_F(OCRWatcherTest, NoAllowlistedNamesNoEvents) {
  tools_.set("KESTRUNE_TEST_OCR_LINES", "王五\t0.2\t0.9\t0.3\t0.03\n你好\t0.2\t0.86\t0.3\t0.03\n");
  EXPECT_TRUE(OCRWatcher(config_).poll().empty());
}

TEST_F(OCRWatcherTest, MissingScreenRecordingStopsWithTheSettingsHint) {
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "fail");
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_STDERR", "could not create image from display");
  EXPECT_THAT([&] { OCRWatcher(config_).poll(); },
              ThrowsMessage<ScreenCaptureError>(
                  StrEq("could not create image from display\nOpen System Settings > Privacy & "
                        "Security > Screen Recording, and allow your terminal or Codex.")));
}

TEST_F(OCRWatcherTest, CaptureAndRecognitionErrorsComeThroughUnchanged) {
  tools_.set("KESTRUNE_TEST_OSASCRIPT_WINDOW", "ERROR:-600:Application isn't running.");
  EXPECT_THAT([&] { OCRWatcher(config_).poll(); },
              ThrowsMessage<ScreenCaptureError>(StrEq("ERROR:-600:Application isn't running.")));
}

}  // namespace
}  // namespace kestrune
