#include "sidebar_ocr.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using testing::StandInTools;
using testing::TempDir;

AllowlistEntry entry(std::string name, std::string kind, std::vector<std::string> aliases = {},
                     bool enabled = true) {
  AllowlistEntry e;
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.aliases = std::move(aliases);
  e.enabled = enabled;
  return e;
}

BridgeConfig sidebar_config() {
  BridgeConfig config;
  config.app_name = "WeChat";
  config.allowlist = {entry("张三", "contact"), entry("工程公司南部群", "group", {"南部工程群"}),
                      entry("李四", "contact", {}, /*enabled=*/false)};
  return config;
}

// A recognised line whose box starts at `top` (measured down from the image's top edge).
OCRLine line(std::string text, double top, double x = 0.2) {
  constexpr double height = 0.03;
  return OCRLine{std::move(text), x, 1.0 - top - height, 0.5, height};
}

TEST(LooksLikeTimestamp, TimeLabelsAndBroadSeparators) {
  struct Case {
    const char* text;
    bool timestamp;
  };
  const Case cases[] = {
      {"", true},         {"   ", true},         {"昨天", true},         {"星期三", true},
      {"周五开会", true}, {"上午", true},        {"下午好", true},       {"9:41 AM", true},
      {"PM", true},       {"12:30", true},       {"12 : 30", true},      {"2024/01/02", true},
      {"3-5", true},      {"张三: 你好", true},  {"https://x.cn", true}, {"2024", true},
      {" 7 ", true},      {"12 34", true},       {"20245", false},       {"am", false},
      {"收到", false},    {"１２：３０", false}, {"会议纪要", false},    {"(外包)", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_timestamp(c.text), c.timestamp) << c.text;
}

TEST(RemoveNamePrefix, ExactFirstThenNormalisedThenUnchanged) {
  const AllowlistEntry group = entry("工程公司南部群", "group", {"", "南部工程群"});
  struct Case {
    const char* text;
    const char* rest;
  };
  const Case cases[] = {
      {"南部工程群 明天开会", " 明天开会"},       {"前缀工程公司南部群后缀", "前缀后缀"},
      {"工程公司南部群南部工程群", "南部工程群"}, {"工程 公司南部群", ""},
      {"工程公司南部群（一期）", "（一期）"},     {"别的群", "别的群"},
  };
  for (const Case& c : cases) EXPECT_EQ(_remove_name_prefix(group, c.text), c.rest) << c.text;
}

TEST(ExtractSidebarPreviews, RowsOfTheSidebar) {
  struct Expected {
    const char* chat;
    const char* preview;
  };
  struct Case {
    const char* title;
    std::vector<OCRLine> lines;
    std::vector<Expected> previews;
  };
  const Case cases[] = {
      {"nothing allowlisted", {line("王五", 0.1), line("明天见", 0.13)}, {}},
      {"name and time, preview below",
       {line("张三", 0.1), line("12:30", 0.1, 0.8), line("明天开会", 0.14)},
       {{"张三", "明天开会"}}},
      {"name and time on one line",
       {line("张三 12:30", 0.1), line("明天开会", 0.14)},
       {{"张三", "明天开会"}}},
      {"ASCII colon separates", {line("张三: 收到", 0.1)}, {{"张三", "收到"}}},
      {"full-width colon stays", {line("张三：收到", 0.1)}, {{"张三", "：收到"}}},
      {"preview out of reach", {line("张三", 0.1), line("昨天", 0.15), line("明天开会", 0.19)}, {}},
      {"preview just within reach",
       {line("张三", 0.1), line("明天开会", 0.179)},
       {{"张三", "明天开会"}}},
      {"another chat's name is skipped",
       {line("张三", 0.1), line("南部工程群", 0.12), line("好的收到", 0.15)},
       {{"张三", "好的收到"}, {"工程公司南部群", "好的收到"}}},
      {"time-like texts never preview",
       {line("张三", 0.1), line("改到 3/5", 0.12), line("9:00 AM", 0.13), line("2024", 0.14),
        line("稍后再说", 0.16)},
       {{"张三", "稍后再说"}}},
      {"name read with spaces", {line("张 三", 0.1), line("在吗", 0.13)}, {{"张三", "在吗"}}},
      {"bracketed suffix is the preview", {line("张三(外包)", 0.1)}, {{"张三", "(外包)"}}},
      {"same chat and preview twice",
       {line("张三", 0.1), line("在吗", 0.13), line("张三", 0.5), line("在吗", 0.53)},
       {{"张三", "在吗"}}},
      {"disabled entry found through the embedded match",
       {line("李四", 0.1), line("在吗", 0.12)},
       {{"李四", "在吗"}}},
      {"top of the sidebar first",
       {line("南部工程群", 0.05), line("报价已发", 0.08), line("张三", 0.3), line("在吗", 0.33)},
       {{"工程公司南部群", "报价已发"}, {"张三", "在吗"}}},
  };
  const BridgeConfig config = sidebar_config();
  for (const Case& c : cases) {
    std::vector<OCRLine> sorted = c.lines;
    std::stable_sort(sorted.begin(), sorted.end(), [](const OCRLine& a, const OCRLine& b) {
      return a.top() != b.top() ? a.top() < b.top() : a.x < b.x;
    });
    const std::vector<SidebarSessionPreview> previews = extract_sidebar_previews(config, sorted);
    ASSERT_EQ(previews.size(), c.previews.size()) << c.title;
    for (std::size_t i = 0; i < previews.size(); ++i) {
      EXPECT_EQ(previews[i].entry.name, c.previews[i].chat) << c.title;
      EXPECT_EQ(previews[i].preview, c.previews[i].preview) << c.title;
    }
  }
}

TEST(ExtractSidebarPreviews, KeepsTheNameLineForPlacingTheRow) {
  const std::vector<OCRLine> lines{line("张三", 0.4, 0.3), line("在吗", 0.43)};
  const std::vector<SidebarSessionPreview> previews =
      extract_sidebar_previews(sidebar_config(), lines);
  ASSERT_EQ(previews.size(), 1u);
  EXPECT_EQ(previews[0].line, lines[0]);
  EXPECT_EQ(previews[0].entry, sidebar_config().allowlist[0]);
}

TEST(CaptureSidebarState, CapturesTheSidebarOfTheFrontWindow) {
  TempDir dir;
  const testing::ScopedWorkingDir cwd(dir.path());
  StandInTools tools;
  tools.set("KESTRUNE_TEST_SCREENCAPTURE_LOG", (dir / "log").string());
  tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW", "0,25,1000,700");
  tools.set("KESTRUNE_TEST_OCR_LINES", "在吗\t0.2\t0.5\t0.3\t0.03\n张三\t0.2\t0.6\t0.3\t0.03\n");
  const SidebarState state = capture_sidebar_state(sidebar_config());
  EXPECT_EQ(state.window_rect, (Rect{0, 25, 1000, 700}));
  EXPECT_EQ(state.sidebar_rect, (Rect{0, 97, 360, 604}));
  EXPECT_EQ(state.screenshot_path, dir / "runtime/wechat_sidebar_live.png");
  EXPECT_EQ(testing::read_text(dir / "log"),
            "-x -R 0,97,360,604 " + state.screenshot_path.string() + "\n");
  ASSERT_EQ(state.lines.size(), 2u);
  EXPECT_EQ(state.lines[0].text, "张三");
}

TEST(CaptureSidebarState, ErrorsOfTheStepsComeThrough) {
  TempDir dir;
  const testing::ScopedWorkingDir cwd(dir.path());
  {
    StandInTools tools;
    tools.set("KESTRUNE_TEST_OSASCRIPT_WINDOW", "ERROR:-600:Application isn't running.");
    EXPECT_THROW(capture_sidebar_state(sidebar_config()), ScreenCaptureError);
  }
  {
    StandInTools tools;
    tools.set("KESTRUNE_TEST_SWIFT_EXIT", "1");
    EXPECT_THROW(capture_sidebar_state(sidebar_config()), OCRError);
  }
}

}  // namespace
}  // namespace kestrune
