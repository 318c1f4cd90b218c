#include "macos_accessibility.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::StandInTools;
using testing::TempDir;

TEST(AccessibilityProbe, FourKindsOfAnswer) {
  struct Case {
    const char* answer;
    const char* stderr_text;
    const char* exit_status;
    bool ready;
    const char* detail;
  };
  const Case cases[] = {
      {"OK:true", "", "0", true, "Accessibility automation is enabled."},
      {"OK:false", "", "0", false, "System Events accessibility is disabled."},
      {"ERROR:-1743:Not authorised to send Apple events to System Events.", "", "0", false,
       "ERROR:-1743:Not authorised to send Apple events to System Events."},
      {"", "execution error: System Events got an error (-10810)", "1", false,
       "ERROR:1:execution error: System Events got an error (-10810)"},
      {"maybe", "", "0", false, "Unexpected accessibility probe result: maybe"},
      {"", "", "0", false, "Unexpected accessibility probe result: "},
  };
  for (const Case& c : cases) {
    StandInTools tools;
    tools.set("KESTRUNE_TEST_OSASCRIPT_PROBE", c.answer);
    tools.set("KESTRUNE_TEST_OSASCRIPT_PROBE_STDERR", c.stderr_text);
    tools.set("KESTRUNE_TEST_OSASCRIPT_PROBE_EXIT", c.exit_status);
    EXPECT_EQ(check_accessibility_permission(), std::make_pair(c.ready, std::string(c.detail)))
        << c.answer;
  }
}

TEST(AccessibilityProbe, AsksSystemEventsWhetherUiScriptingIsEnabled) {
  TempDir dir;
  StandInTools tools;
  tools.set("KESTRUNE_TEST_OSASCRIPT_LOG", (dir / "log").string());
  check_accessibility_permission();
  EXPECT_EQ(testing::read_text(dir / "log"),
            "tell application \"System Events\"\n"
            "  try\n"
            "    set uiEnabled to UI elements enabled\n"
            "    return \"OK:\" & uiEnabled\n"
            "  on error errMsg number errNum\n"
            "    return \"ERROR:\" & errNum & \":\" & errMsg\n"
            "  end try\n"
            "end tell\n--\n");
}

TEST(ParsePair, CoordinatesOrBothAbsent) {
  struct Case {
    const char* field;
    std::optional<int> first;
    std::optional<int> second;
  };
  const Case cases[] = {
      {"12.7,40", 12, 40},
      {" -3.9 , 7 ", -3, 7},
      {"12,40,5", std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt},
      {"12", std::nullopt, std::nullopt},
      {"abc,40", std::nullopt, std::nullopt},
      {"12,", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(_parse_pair(c.field), std::make_pair(c.first, c.second)) << c.field;
}

TEST(ParseUiDump, SixFieldsPerElement) {
  const std::vector<UIElement> elements = _parse_ui_dump(
      "AXStaticText\t张三\t\t\t12.7,40\t100,20\n"
      "AXButton\tfive\tfields\tonly\t1,2\n"
      "AXButton\tseven\tfields\there\t1,2\t3,4\textra\n"
      "AXTextField\t\t在吗\t\tabc,40\t\r\n"
      "AXImage\t\t\tavatar\t\t");
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[0], (UIElement{"AXStaticText", "张三", "", "", 12, 40, 100, 20}));
  EXPECT_EQ(elements[1], (UIElement{"AXTextField", "", "在吗", "", {}, {}, {}, {}}));
  EXPECT_EQ(elements[1].text(), "在吗");
  EXPECT_EQ(elements[2].text(), "avatar");
}

TEST(DumpWechatUiElements, ErrorAnswersBecomeAccessibilityErrors) {
  struct Case {
    const char* answer;
    const char* stderr_text;
    const char* exit_status;
    const char* message;
  };
  const Case cases[] = {
      {"ERROR:PROCESS_NOT_FOUND", "", "0", "ERROR:PROCESS_NOT_FOUND"},
      {"ERROR:NO_WINDOWS", "", "0", "ERROR:NO_WINDOWS"},
      {"ERROR:-1719:Invalid index.", "", "0", "ERROR:-1719:Invalid index."},
      {"", "osascript: not allowed", "1", "ERROR:1:osascript: not allowed"},
  };
  for (const Case& c : cases) {
    StandInTools tools;
    tools.set("KESTRUNE_TEST_OSASCRIPT_DUMP", c.answer);
    tools.set("KESTRUNE_TEST_OSASCRIPT_DUMP_STDERR", c.stderr_text);
    tools.set("KESTRUNE_TEST_OSASCRIPT_DUMP_EXIT", c.exit_status);
    EXPECT_THAT([] { dump_wechat_ui_elements(); },
                ThrowsMessage<AccessibilityError>(StrEq(c.message)));
  }
}

TEST(DumpWechatUiElements, AddressesTheProcessByItsEscapedName) {
  TempDir dir;
  StandInTools tools;
  tools.set("KESTRUNE_TEST_OSASCRIPT_LOG", (dir / "log").string());
  tools.set("KESTRUNE_TEST_OSASCRIPT_DUMP", "AXStaticText\t张三\t\t\t10,20\t30,40");
  EXPECT_EQ(dump_wechat_ui_elements(R"(We"Chat)").size(), 1u);
  const std::string script = testing::read_text(dir / "log");
  EXPECT_NE(
      script.find(R"(if not (exists process "We\"Chat") then return "ERROR:PROCESS_NOT_FOUND")"),
      std::string::npos)
      << script;
  EXPECT_NE(script.find(R"(tell process "We\"Chat")"), std::string::npos);
  EXPECT_NE(script.find(R"(return "ERROR:NO_WINDOWS")"), std::string::npos);
  EXPECT_EQ(script.find("\"WeChat\""), std::string::npos);
}

}  // namespace
}  // namespace kestrune
