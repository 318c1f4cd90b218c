#include "scan_commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.hpp"
#include "files.hpp"
#include "macos_input.hpp"
#include "sqlite_db.hpp"
#include "support/scripted_wechat.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using ::testing::ElementsAre;

namespace kestrune {
namespace {

using testing::body_lines;
using testing::read_text;
using testing::ScriptedWeChat;
using testing::sidebar_rows;
using testing::write_text;

constexpr const char* kConfig = R"({
  "watch": {"source": "ocr"},
  "allowlist": [
    {"name": "张三", "kind": "contact"},
    {"name": "Team A/B", "kind": "group"}
  ]})";

// Every column of the stored snapshot rows but id and created_at, in insertion order.
std::vector<ChatSnapshotRow> stored_rows(const fs::path& db) {
  const SqliteConnection connection(db, SQLITE_OPEN_READONLY, std::chrono::seconds(1));
  SqliteStatement s(connection,
                    "SELECT session_name, session_kind, captured_at, body, source, image_path, "
                    "text_path FROM chat_snapshots ORDER BY id");
  std::vector<ChatSnapshotRow> rows;
  while (s.step()) {
    ChatSnapshotRow row;
    std::string* fields[] = {&row.session_name, &row.session_kind, &row.captured_at, &row.body,
                             &row.source,       &row.image_path,   &row.text_path};
    for (int i = 0; i < 7; ++i) *fields[i] = std::string(s.text(i));
    rows.push_back(std::move(row));
  }
  return rows;
}

class ScanCommands : public ::testing::Test {
 protected:
  ScanCommands() : store_(wechat_.folder() / "runtime/bridge.db") {
    store_.ensure_schema();
    config_.app_name = "WeChat";
    config_.allowlist.resize(2);
    config_.allowlist[0].name = "张三";
    config_.allowlist[0].kind = "contact";
    config_.allowlist[1].name = "Team A/B";
    config_.allowlist[1].kind = "group";
  }
  ScanTiming timing() const {
    return ScanTiming{[](std::chrono::milliseconds) {},
                      [] { return LocalDateTime{2024, 5, 6, 7, 8, 9}; }};
  }
  fs::path snapshot_dir() const { return wechat_.folder() / "runtime/chat_snapshots"; }

  ScriptedWeChat wechat_;
  EventStore store_;
  BridgeConfig config_;
  std::ostringstream out_;
};

TEST_F(ScanCommands, VisibleStoresOneRowPerSnapshotAndListsTheTextFiles) {
  wechat_.add_screen(sidebar_rows({{"张三", "在吗"}, {"Team A/B", "进度"}}));
  wechat_.add_screen(body_lines({"明天来一趟"}));
  wechat_.add_screen(body_lines({"进度已更新"}));
  EXPECT_EQ(run_scan_visible(config_, store_, {.pages = 1}, out_, timing()), 0);
  const fs::path zhang = snapshot_dir() / "张三.txt";
  const fs::path team = snapshot_dir() / "Team_A_B.txt";
  EXPECT_EQ(out_.str(), "Captured 2 chat snapshots. Stored 2 rows.\n- 张三: " + zhang.string() +
                            "\n- Team A/B: " + team.string() + "\n");
  const std::vector<ChatSnapshotRow> rows = stored_rows(store_.db_path());
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].session_name, "张三");
  EXPECT_EQ(rows[0].session_kind, "contact");
  EXPECT_EQ(rows[0].captured_at, "2024-05-06T07:08:09");
  EXPECT_EQ(rows[0].body, read_text(zhang));
  EXPECT_EQ(rows[0].body, "Session: 张三\nKind: contact\nSidebar preview: 在吗\n\n明天来一趟\n");
  EXPECT_EQ(rows[0].source, "ocr-chat-body");
  EXPECT_EQ(rows[0].image_path, (snapshot_dir() / "张三.png").string());
  EXPECT_EQ(rows[0].text_path, zhang.string());
  EXPECT_EQ(rows[1].session_kind, "group");
  EXPECT_EQ(rows[1].text_path, team.string());
}

TEST_F(ScanCommands, NothingScannedSaysSo) {
  wechat_.add_screen(sidebar_rows({{"张三", "在吗"}}));
  EXPECT_EQ(run_scan_visible(config_, store_, {.name = "李四"}, out_, timing()), 0);
  EXPECT_EQ(out_.str(), "No visible allowlisted sessions were scanned.\n");

  out_.str("");
  wechat_.add_screen(sidebar_rows({{"王五", "在吗"}}));
  EXPECT_EQ(run_scan_recent(config_, store_, {.sidebar_pages = 1}, out_, timing()), 0);
  EXPECT_EQ(out_.str(), "No recent allowlisted sessions were scanned.\n");
  EXPECT_TRUE(stored_rows(store_.db_path()).empty());
}

TEST_F(ScanCommands, RecentReportsItsOwnHeadline) {
  wechat_.add_screen(sidebar_rows({{"张三", "在吗"}}));
  wechat_.add_screen(body_lines({"明天来一趟"}));
  wechat_.add_screen(sidebar_rows({{"张三", "在吗"}}));
  EXPECT_EQ(run_scan_recent(config_, store_, {.sidebar_pages = 3, .body_pages = 1}, out_, timing()),
            0);
  EXPECT_EQ(out_.str(), "Captured 1 recent chat snapshots. Stored 1 rows.\n- 张三: " +
                            (snapshot_dir() / "张三.txt").string() + "\n");
  EXPECT_EQ(stored_rows(store_.db_path()).size(), 1u);
}

TEST_F(ScanCommands, AFailureMidScanStoresNothing) {
  wechat_.add_screen(sidebar_rows({{"张三", "在吗"}, {"Team A/B", "进度"}}));
  wechat_.add_screen(body_lines({"明天来一趟"}));
  wechat_.add_ocr_failure("Vision request failed");
  EXPECT_THROW(run_scan_visible(config_, store_, {.pages = 1}, out_, timing()), OCRError);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(stored_rows(store_.db_path()).empty());
  // The chat finished before the failure keeps its files; the failed one has none.
  EXPECT_THAT(testing::folder_listing(snapshot_dir()), ElementsAre("张三.png", "张三.txt"));
}

TEST_F(ScanCommands, PlatformFailuresComeThroughWithTheirText) {
  struct Case {
    const char* title;
    const char* variable;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"window", "KESTRUNE_TEST_OSASCRIPT_WINDOW", "ERROR:-600:Application isn't running.",
       "ERROR:-600:Application isn't running."},
      {"activate", "KESTRUNE_TEST_OSASCRIPT_ACTIVATE_EXIT", "1", "failed to activate application"},
  };
  for (const Case& c : cases) {
    ScriptedWeChat wechat;
    wechat.tools().set(c.variable, c.value);
    std::ostringstream out;
    EXPECT_THAT([&] { run_scan_recent(config_, store_, {}, out, timing()); },
                ::testing::Throws<std::exception>(
                    ::testing::Property(&std::exception::what, ::testing::StrEq(c.message))))
        << c.title;
    EXPECT_EQ(out.str(), "") << c.title;
  }
}

TEST(ScanCommandErrors, ThePlatformFailuresAreExpectedOnes) {
  const ScreenCaptureError capture("ERROR:-600:Application isn't running.");
  const OCRError ocr("unknown OCR failure");
  const InputAutomationError input("failed to click point");
  const FileError file("cannot create folder runtime/chat_snapshots: Permission denied");
  for (const char* command : {"scan-visible", "scan-recent"}) {
    EXPECT_TRUE(_command_expects(command, capture)) << command;
    EXPECT_TRUE(_command_expects(command, ocr)) << command;
    EXPECT_TRUE(_command_expects(command, input)) << command;
    EXPECT_FALSE(_command_expects(command, file)) << command;
  }
}

TEST(ScanCommandLine, ScanVisibleThenSnapshotsListsIt) {
  ScriptedWeChat wechat;
  write_text(wechat.folder() / "bridge.config.json", kConfig);
  wechat.add_screen(sidebar_rows({{"张三", "在吗"}, {"Team A/B", "进度"}}));
  wechat.add_screen(body_lines({"明天来一趟"}));
  const ToolRun scan = wechat.run({"scan-visible", "--name", "张三", "--pages", "1"});
  EXPECT_EQ(scan.exit_code, 0) << scan.stderr_text;
  const std::string text_path = (wechat.folder() / "runtime/chat_snapshots/张三.txt").string();
  EXPECT_EQ(scan.stdout_text,
            "Captured 1 chat snapshots. Stored 1 rows.\n- 张三: " + text_path + "\n");

  const ToolRun listed = wechat.run({"snapshots"});
  EXPECT_EQ(listed.exit_code, 0) << listed.stderr_text;
  const std::string row_rest = "  张三  ocr-chat-body  " + text_path + "\n";
  EXPECT_TRUE(listed.stdout_text.ends_with(row_rest)) << listed.stdout_text;
  EXPECT_EQ(listed.stdout_text.size(), std::string("2024-05-06T07:08:09").size() + row_rest.size());

  // A click that fails: its text on standard output, status 1, nothing more stored.
  wechat.add_screen(sidebar_rows({{"张三", "在吗"}}));
  wechat.tools().set("KESTRUNE_TEST_SWIFT_FAIL_ONLY", "click_point.swift");
  wechat.tools().set("KESTRUNE_TEST_SWIFT_EXIT", "1");
  const ToolRun failed = wechat.run({"scan-visible"});
  EXPECT_EQ(failed.exit_code, 1);
  EXPECT_EQ(failed.stdout_text, "failed to click point\n");
  EXPECT_EQ(failed.stderr_text, "");
  EXPECT_EQ(wechat.run({"snapshots"}).stdout_text, listed.stdout_text);

  // Without Screen Recording: the probe's reason and how to fix it, status 1.
  wechat.tools().set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "fail");
  wechat.tools().set("KESTRUNE_TEST_SCREENCAPTURE_STDERR", "could not create image");
  const ToolRun denied = wechat.run({"scan-recent"});
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.stdout_text,
            "could not create image\nOpen System Settings > Privacy & Security > Screen "
            "Recording, and allow your terminal or Codex.\n");
}

}  // namespace
}  // namespace kestrune
