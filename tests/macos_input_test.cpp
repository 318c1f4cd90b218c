#include "macos_input.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "support/test_support.hpp"

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::read_text;
using testing::StandInTools;
using testing::TempDir;

const std::string kBin = std::string(KESTRUNE_SOURCE_DIR) + "/bin/";

TEST(InputAutomation, ToolsGetTheirArguments) {
  TempDir dir;
  StandInTools tools;
  tools.set("KESTRUNE_TEST_SWIFT_LOG", (dir / "swift").string());
  tools.set("KESTRUNE_TEST_OSASCRIPT_LOG", (dir / "osascript").string());
  activate_application(R"(微"信)");
  click_point(120, -5);
  scroll_point(130, 400, -10);
  EXPECT_EQ(read_text(dir / "osascript"), "tell application \"微\\\"信\" to activate\n--\n");
  EXPECT_EQ(read_text(dir / "swift"), kBin + "click_point.swift\n120\n-5\n--\n" + kBin +
                                          "scroll_point.swift\n130\n400\n-10\n--\n");
}

TEST(InputAutomation, FailuresCarryTheToolsMessageOrTheOperationsOwn) {
  struct Case {
    const char* title;
    std::function<void()> call;
    const char* fallback;
  };
  const Case cases[] = {
      {"activate", [] { activate_application("WeChat"); }, "failed to activate application"},
      {"click", [] { click_point(1, 2); }, "failed to click point"},
      {"scroll", [] { scroll_point(1, 2, 10); }, "failed to scroll point"},
  };
  for (const Case& c : cases) {
    for (const bool with_message : {true, false}) {
      StandInTools tools;
      const std::string message = with_message ? " Accessibility permission is required\n" : "";
      tools.set("KESTRUNE_TEST_OSASCRIPT_ACTIVATE_EXIT", "1");
      tools.set("KESTRUNE_TEST_OSASCRIPT_ACTIVATE_STDERR", message);
      tools.set("KESTRUNE_TEST_SWIFT_EXIT", "1");
      tools.set("KESTRUNE_TEST_SWIFT_STDERR", message);
      EXPECT_THAT(c.call, ThrowsMessage<InputAutomationError>(StrEq(
                              with_message ? "Accessibility permission is required" : c.fallback)))
          << c.title;
    }
  }
}

}  // namespace
}  // namespace kestrune
