#include "macos_capture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::read_text;
using testing::StandInTools;
using testing::TempDir;
using testing::write_text;

TEST(Rect, CaptureArgumentHasNoSpaces) {
  EXPECT_EQ((Rect{100, 50, 800, 600}.as_screencapture_arg()), "100,50,800,600");
  EXPECT_EQ((Rect{-1440, -3, 260, 200}.as_screencapture_arg()), "-1440,-3,260,200");
}

TEST(BuildSidebarRect, FixedProportionsWithinBounds) {
  struct Case {
    Rect window;
    Rect sidebar;
  };
  const Case cases[] = {
      {{0, 25, 1000, 700}, {0, 97, 360, 604}},
      {{0, 0, 500, 250}, {0, 72, 260, 200}},
      {{10, 40, 800, 600}, {10, 112, 304, 504}},
      {{0, 0, 684, 297}, {0, 72, 260, 201}},
      {{0, 0, 685, 296}, {0, 72, 260, 200}},
      {{0, 0, 948, 900}, {0, 72, 360, 804}},
      {{-1440, 100, 947, 800}, {-1440, 172, 359, 704}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(build_sidebar_rect(c.window), c.sidebar) << c.window.as_screencapture_arg();
}

TEST(FrontWindowRect, ReadsTheFourNumbersOfTheAnswer) {
  struct Case {
    const char* answer;
    Rect rect;
  };
  const Case cases[] = {
      {"0,25,1000,700", {0, 25, 1000, 700}},
      {"10.7,-3.5,800,600", {10, -3, 800, 600}},
      {"-1440.9,0,1280.2,800.99", {-1440, 0, 1280, 800}},
  };
  for (const Case& c : cases) {
    StandInTools tools;
    tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW", c.answer);
    EXPECT_EQ(get_front_window_rect(), c.rect) << c.answer;
  }
}

TEST(FrontWindowRect, FailuresCarryTheAnswer) {
  struct Case {
    const char* answer;
    const char* stderr_text;
    const char* exit_status;
    const char* message;
  };
  const Case cases[] = {
      {"ERROR:-1719:Invalid index.", "", "0", "ERROR:-1719:Invalid index."},
      {"", "System Events got an error: osascript is not allowed assistive access.", "1",
       "ERROR:1:System Events got an error: osascript is not allowed assistive access."},
      {"0,25,1000", "", "0", "Unexpected window rect output: 0,25,1000"},
      {"0,25,1000,700,1", "", "0", "Unexpected window rect output: 0,25,1000,700,1"},
      {"", "", "0", "Unexpected window rect output: "},
      {"a,b,c,d", "", "0", "Unexpected window rect output: a,b,c,d"},
      {"0,25,,700", "", "0", "Unexpected window rect output: 0,25,,700"},
      {"0,25,1e99,700", "", "0", "Unexpected window rect output: 0,25,1e99,700"},
  };
  for (const Case& c : cases) {
    StandInTools tools;
    tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW", c.answer);
    tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW_STDERR", c.stderr_text);
    tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW_EXIT", c.exit_status);
    EXPECT_THAT([] { get_front_window_rect(); },
                ThrowsMessage<ScreenCaptureError>(StrEq(c.message)))
        << c.answer;
  }
}

TEST(FrontWindowRect, ApplicationNameStaysInsideItsStringLiteral) {
  TempDir dir;
  StandInTools tools;
  tools.set("KESTRUNE_TEST_OSASCRIPT_LOG", (dir / "log").string());
  get_front_window_rect(R"(We"Chat\)");
  const std::string script = read_text(dir / "log");
  EXPECT_EQ(script.substr(0, script.find("\n--\n")),
            "tell application \"System Events\"\n"
            "  tell process \"We\\\"Chat\\\\\"\n"
            "    try\n"
            "      set p to position of front window\n"
            "      set s to size of front window\n"
            "      return (item 1 of p as text) & \",\" & (item 2 of p as text) & \",\" & "
            "(item 1 of s as text) & \",\" & (item 2 of s as text)\n"
            "    on error errMsg number errNum\n"
            "      return \"ERROR:\" & errNum & \":\" & errMsg\n"
            "    end try\n"
            "  end tell\n"
            "end tell");
}

class CaptureRect : public ::testing::Test {
 protected:
  TempDir home_;
  testing::ScopedEnv home_env_{"HOME", home_.path().string()};
  testing::ScopedWorkingDir cwd_{home_.path()};
  StandInTools tools_;
};

TEST_F(CaptureRect, WritesToTheAbsolutePathWithParentsCreated) {
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_LOG", (home_ / "log").string());
  const fs::path written = capture_rect({100, 50, 800, 600}, "shots/../shots/a/side.png");
  EXPECT_EQ(written, home_ / "shots/a/side.png");
  EXPECT_TRUE(fs::exists(written));
  EXPECT_EQ(read_text(home_ / "log"), "-x -R 100,50,800,600 " + written.string() + "\n");
  EXPECT_EQ(capture_rect({0, 0, 4, 4}, "~/x.png"), home_ / "x.png");
}

TEST_F(CaptureRect, ToolFailuresAreReportedWithItsMessage) {
  struct Case {
    const char* mode;
    const char* stdout_text;
    const char* stderr_text;
    const char* message;
  };
  const Case cases[] = {
      {"fail", "", " could not create image from rect \n", "could not create image from rect"},
      {"fail", "out only", "", "out only"},
      {"fail", "", "", "unknown screencapture failure"},
      {"no-file", "", "", "unknown screencapture failure"},
  };
  for (const Case& c : cases) {
    tools_.set("KESTRUNE_TEST_SCREENCAPTURE_MODE", c.mode);
    tools_.set("KESTRUNE_TEST_SCREENCAPTURE_STDOUT", c.stdout_text);
    tools_.set("KESTRUNE_TEST_SCREENCAPTURE_STDERR", c.stderr_text);
    EXPECT_THAT(
        [] {
          capture_rect({0, 0, 10, 10}, "shot.png");
        },
        ThrowsMessage<ScreenCaptureError>(StrEq(c.message)))
        << c.mode;
  }
}

TEST_F(CaptureRect, AnOldScreenshotDoesNotPassForANewOne) {
  write_text(home_ / "shot.png", "yesterday's screen");
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "no-file");
  EXPECT_THROW(capture_rect({0, 0, 10, 10}, "shot.png"), ScreenCaptureError);
  EXPECT_FALSE(fs::exists(home_ / "shot.png"));
}

TEST_F(CaptureRect, MissingToolIsAScreenCaptureError) {
  tools_.set("KESTRUNE_TOOL_DIR", (home_ / "no-tools").string());
  if (fs::exists("/usr/sbin/screencapture")) GTEST_SKIP() << "screencapture is installed";
  EXPECT_THAT(
      [] {
        capture_rect({0, 0, 10, 10}, "shot.png");
      },
      ThrowsMessage<ScreenCaptureError>(
          StrEq("cannot start /usr/sbin/screencapture: No such file or directory")));
}

TEST_F(CaptureRect, PermissionProbeAnswersAndNeverThrows) {
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_LOG", (home_ / "log").string());
  EXPECT_EQ(check_screen_recording_permission(),
            std::make_pair(true, std::string("Screen capture is enabled.")));
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "fail");
  tools_.set("KESTRUNE_TEST_SCREENCAPTURE_STDERR", "could not create image from display");
  EXPECT_EQ(check_screen_recording_permission(),
            std::make_pair(false, std::string("could not create image from display")));
  // A private folder each time, never a fixed name in the shared /tmp, and nothing left behind.
  const std::string log = read_text(home_ / "log");
  EXPECT_EQ(log.find("/tmp/ombrisk_screen_check.png"), std::string::npos) << log;
  EXPECT_NE(log.find("-x -R 0,0,4,4 "), std::string::npos) << log;
  const std::string first = log.substr(log.find(" /") + 1, log.find('\n') - log.find(" /") - 1);
  EXPECT_TRUE(first.ends_with("/ombrisk_screen_check.png")) << first;
  EXPECT_FALSE(fs::exists(fs::path(first).parent_path()));
}

}  // namespace
}  // namespace kestrune
