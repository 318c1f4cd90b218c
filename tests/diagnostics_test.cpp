#include "diagnostics.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using testing::read_text;
using testing::run_kestrune;
using testing::StandInTools;
using testing::TempDir;
using testing::write_text;

// The program run in a folder of its own, with the stand-ins for the macOS tools.
class Diagnostics : public ::testing::Test {
 protected:
  ToolRun run(const std::vector<std::string>& args) const {
    return run_kestrune(args, dir_.path(), dir_.path());
  }
  void write_config(const std::string& source, const std::string& data_root = "") const {
    write_text(dir_ / "bridge.config.json", R"({"watch": {"source": ")" + source +
                                                R"("}, "wechat": {"data_root": ")" + data_root +
                                                R"("}, "allowlist": []})");
  }
  void deny_both() {
    tools_.set("KESTRUNE_TEST_OSASCRIPT_PROBE", "OK:false");
    tools_.set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "fail");
    tools_.set("KESTRUNE_TEST_SCREENCAPTURE_STDERR", "could not create image from display");
  }

  TempDir dir_;
  StandInTools tools_;
};

TEST_F(Diagnostics, ProbeShowsTheResolvedConfigurationAndPermissions) {
  ASSERT_EQ(run({"init", "--dir", "cfg"}).exit_code, 0);
  const std::string db = (dir_ / "cfg/runtime/bridge.db").string();
  const std::string tail =
      "Notification keywords: (none)\n"
      "Notification excludes: (none)\n"
      "Outgoing reconcile: on (every 6s)\n"
      "Allowlist:\n"
      "  - [enabled/notify-on] contact: 张三 | aliases=-\n"
      "  - [enabled/notify-on] group: 工程公司南部群 | aliases=南部工程群\n";
  const ToolRun granted = run({"--config", "cfg/bridge.config.json", "probe"});
  EXPECT_EQ(granted.exit_code, 0) << granted.stderr_text;
  const std::string head =
      "Config source: cfg/bridge.config.json\n"
      "Watcher source: ocr\n"
      "Database path: " +
      db +
      "\n"
      "WeChat app name: WeChat\n"
      "WeChat data root exists: False\n"
      "WeChat data root: \n";
  EXPECT_EQ(granted.stdout_text, head +
                                     "Accessibility ready: True\n"
                                     "Accessibility detail: Accessibility automation is enabled.\n"
                                     "Screen Recording ready: True\n"
                                     "Screen Recording detail: Screen capture is enabled.\n" +
                                     tail);
  deny_both();
  const ToolRun denied = run({"--config", "cfg/bridge.config.json", "probe"});
  EXPECT_EQ(denied.exit_code, 0) << denied.stderr_text;
  EXPECT_EQ(denied.stdout_text,
            head +
                "Accessibility ready: False\n"
                "Accessibility detail: System Events accessibility is disabled.\n"
                "Screen Recording ready: False\n"
                "Screen Recording detail: could not create image from display\n" +
                tail);
}

TEST_F(Diagnostics, ProbeListsKeywordsAndEveryEntry) {
  write_text(dir_ / "bridge.config.json", R"({
    "notification_keywords": [" 合同 ", "报价"],
    "notification_exclude_keywords": ["广告"],
    "reconcile": {"outgoing_enabled": false, "outgoing_seconds": 30},
    "allowlist": [{"name": "工程群", "kind": "group", "enabled": false, "notify_enabled": false,
                   "aliases": ["工程", "项目群"]}]})");
  const std::string out = run({"probe"}).stdout_text;
  EXPECT_NE(out.find("Notification keywords:  合同 , 报价\n"
                     "Notification excludes: 广告\n"
                     "Outgoing reconcile: off (every 30s)\n"
                     "Allowlist:\n"
                     "  - [disabled/notify-off] group: 工程群 | aliases=工程, 项目群\n"),
            std::string::npos)
      << out;
  write_text(dir_ / "bridge.config.json", R"({"allowlist": []})");
  EXPECT_TRUE(run({"probe"}).stdout_text.ends_with("Allowlist:\n  (empty)\n"));
}

TEST_F(Diagnostics, DoctorWithEverythingReady) {
  write_config("ocr", dir_.path().string());
  const ToolRun run = this->run({"doctor"});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "WeChat data root exists: True\n"
            "Accessibility ready: True\n"
            "Accessibility detail: Accessibility automation is enabled.\n"
            "Screen Recording ready: True\n"
            "Screen Recording detail: Screen capture is enabled.\n");
}

TEST_F(Diagnostics, DoctorSaysHowToFixWhatIsMissing) {
  write_config("notification-db");
  deny_both();
  const ToolRun run = this->run({"doctor"});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text,
            "WeChat data root exists: False\n"
            "Accessibility ready: False\n"
            "Accessibility detail: System Events accessibility is disabled.\n"
            "Screen Recording ready: False\n"
            "Screen Recording detail: could not create image from display\n"
            "Fix: open System Settings > Privacy & Security > Accessibility, and allow Terminal or "
            "Codex.\n"
            "Fix: open System Settings > Privacy & Security > Screen Recording, and allow Terminal "
            "or Codex.\n"
            "Tip: set `watch.source` to `ocr` in bridge.config.json when you are ready to read "
            "live WeChat previews.\n");
  write_config("accessibility");
  EXPECT_EQ(this->run({"doctor"}).stdout_text.find("Tip:"), std::string::npos);
  write_config("mock");
  EXPECT_NE(this->run({"doctor"}).stdout_text.find("Tip:"), std::string::npos);
}

TEST_F(Diagnostics, OcrDumpWritesEachLineWithFourDecimals) {
  write_config("ocr");
  tools_.set("KESTRUNE_TEST_OCR_LINES",
             "在吗\t0.2\t0.86\t0.5\t0.03\n"
             "张三\t0.05\t0.9\t0.3\t0.05\n"
             "broken\t0.1\n");
  const ToolRun run = this->run({"ocr-dump", "--output", "out/../dumps/ocr.txt"});
  const fs::path output = dir_ / "dumps/ocr.txt";
  const fs::path screenshot = dir_ / "runtime/wechat_sidebar_debug.png";
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "Wrote 2 OCR lines to " + output.string() + "\nScreenshot saved to " +
                                 screenshot.string() + "\n");
  EXPECT_EQ(read_text(output),
            "张三\tx=0.0500,top=0.0500,w=0.3000,h=0.0500\n"
            "在吗\tx=0.2000,top=0.1100,w=0.5000,h=0.0300\n");
  EXPECT_TRUE(fs::exists(screenshot));

  tools_.set("KESTRUNE_TEST_OCR_LINES", "");
  const ToolRun empty = this->run({"ocr-dump"});
  EXPECT_EQ(empty.stdout_text.substr(0, empty.stdout_text.find('\n')),
            "Wrote 0 OCR lines to " + (dir_ / "runtime/wechat_sidebar_ocr.txt").string());
  EXPECT_EQ(read_text(dir_ / "runtime/wechat_sidebar_ocr.txt"), "");
}

TEST_F(Diagnostics, OcrDumpFailuresPrintTheMessageAndWriteNothing) {
  write_config("ocr");
  struct Case {
    const char* variable;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"KESTRUNE_TEST_OSASCRIPT_WINDOW", "ERROR:-600:Application isn't running.",
       "ERROR:-600:Application isn't running.\n"},
      {"KESTRUNE_TEST_SCREENCAPTURE_MODE", "no-file", "unknown screencapture failure\n"},
      {"KESTRUNE_TEST_SWIFT_EXIT", "1", "unknown OCR failure\n"},
  };
  for (const Case& c : cases) {
    StandInTools tools;
    tools.set(c.variable, c.value);
    const ToolRun run = this->run({"ocr-dump", "--output", "ocr.txt"});
    EXPECT_EQ(run.exit_code, 1) << c.variable;
    EXPECT_EQ(run.stdout_text, c.message);
    EXPECT_FALSE(fs::exists(dir_ / "ocr.txt"));
  }
}

TEST_F(Diagnostics, UiDumpWritesRoleTextAndGeometry) {
  write_config("accessibility");
  tools_.set("KESTRUNE_TEST_OSASCRIPT_DUMP",
             "AXStaticText\t张三\t\t\t80.6,100\t120,20\n"
             "AXButton\t\t发送\t\t\t\n"
             "AXGroup\tfive\tfields\tonly\t1,2\n"
             "AXImage\t\t\t头像\tabc,3\t40,40");
  const ToolRun run = this->run({"ui-dump", "--output", "~/dumps/ui.txt"});
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  const fs::path output = dir_ / "dumps/ui.txt";
  EXPECT_EQ(run.stdout_text, "Wrote 3 UI elements to " + output.string() + "\n");
  EXPECT_EQ(read_text(output),
            "AXStaticText\t张三\tx=80,y=100,w=120,h=20\n"
            "AXButton\t发送\tx=None,y=None,w=None,h=None\n"
            "AXImage\t头像\tx=None,y=None,w=40,h=40\n");
}

TEST_F(Diagnostics, UiDumpFailurePrintsTheAnswer) {
  write_config("accessibility");
  tools_.set("KESTRUNE_TEST_OSASCRIPT_DUMP", "ERROR:NO_WINDOWS");
  const ToolRun run = this->run({"ui-dump"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stdout_text, "ERROR:NO_WINDOWS\n");
  EXPECT_FALSE(fs::exists(dir_ / "runtime/wechat_ui_dump.txt"));
}

}  // namespace
}  // namespace kestrune
