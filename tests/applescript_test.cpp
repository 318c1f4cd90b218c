#include "applescript.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::StandInTools;
using testing::TempDir;

TEST(AppleScript, StringLiteralCannotBeEndedByItsText) {
  struct Case {
    const char* text;
    const char* literal;
  };
  const Case cases[] = {
      {"WeChat", R"("WeChat")"},
      {"微信", R"("微信")"},
      {R"(We"Chat)", R"("We\"Chat")"},
      {R"(a\b)", R"("a\\b")"},
      // A trailing backslash must not swallow the closing quote.
      {R"(x\)", R"("x\\")"},
      {R"(" & (do shell script "id") & ")", R"("\" & (do shell script \"id\") & \"")"},
  };
  for (const Case& c : cases) EXPECT_EQ(applescript_string_literal(c.text), c.literal) << c.text;
}

TEST(AppleScript, LinesAreJoinedByLineFeedsAndTrimmed) {
  EXPECT_EQ(applescript_lines({"", "tell x", "  go", "end tell", " "}), "tell x\n  go\nend tell");
}

// Answers of `osascript -e` as the window query sees them: the tool's own failures come back in
// the same "ERROR:" form the scripts use.
TEST(RunOsascript, AnswersInTheScriptsErrorForm) {
  struct Case {
    const char* title;
    const char* stdout_text;
    const char* stderr_text;
    const char* exit_status;
    const char* answer;
  };
  const Case cases[] = {
      {"plain answer, trimmed", "  0,25,1000,700  ", "", "0", "0,25,1000,700"},
      {"failure with a message", "ignored", "  execution error: Not authorised (-1743)\n", "1",
       "ERROR:1:execution error: Not authorised (-1743)"},
      {"failure without a message gives the output", " partial ", "", "1", "partial"},
      {"a warning on success is not an error", "OK", "warning", "0", "OK"},
      {"script's own error answer passes through", "ERROR:-1728:Can't get window 1.", "", "0",
       "ERROR:-1728:Can't get window 1."},
  };
  for (const Case& c : cases) {
    StandInTools tools;
    tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW", c.stdout_text);
    tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW_STDERR", c.stderr_text);
    tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW_EXIT", c.exit_status);
    EXPECT_EQ(_run_osascript("return position of front window"), c.answer) << c.title;
  }
}

TEST(RunOsascript, MissingOsascriptIsReportedWithTheSystemsReason) {
  TempDir empty;
  StandInTools tools;
  tools.set("KESTRUNE_TOOL_DIR", empty.path().string());
  tools.set("PATH", empty.path().string());
  // Off a Mac /usr/bin/osascript does not exist; on a Mac this case has nothing to show.
  if (std::filesystem::exists("/usr/bin/osascript")) GTEST_SKIP() << "osascript is installed";
  EXPECT_THAT([] { _run_osascript("return 1"); },
              ThrowsMessage<OsascriptUnavailable>(
                  StrEq("cannot start /usr/bin/osascript: No such file or directory")));
}

}  // namespace
}  // namespace kestrune
