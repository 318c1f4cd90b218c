#include "chat_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "macos_input.hpp"
#include "support/scripted_wechat.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using namespace chat_scan;
using testing::body_lines;
using testing::folder_listing;
using testing::read_text;
using testing::ScriptedWeChat;
using testing::sidebar_rows;
using testing::write_text;

// The window the stand-in answers with, and what it gives.
constexpr Rect kWindow{0, 25, 1000, 700};
constexpr Rect kSidebar{0, 97, 360, 604};
constexpr Rect kContent{402, 113, 570, 362};
const std::string kContentCapture = "capture 402,113,570,362";
const std::string kSidebarCapture = "capture 0,97,360,604";
const std::string kProbeCapture = "capture 0,0,4,4";
const std::string kBodyScroll = "scroll 687 294 10";
const std::string kSidebarScroll = "scroll 180 399 -10";

AllowlistEntry entry(std::string name, std::string kind, std::vector<std::string> aliases = {}) {
  AllowlistEntry e;
  e.name = std::move(name);
  e.kind = std::move(kind);
  e.aliases = std::move(aliases);
  return e;
}

BridgeConfig scan_config() {
  BridgeConfig config;
  config.app_name = "WeChat";
  config.allowlist = {entry("张三", "contact"), entry("工程公司南部群", "group", {"南部工程群"}),
                      entry("Team A/B", "group"), entry("李四", "contact")};
  return config;
}

// A name line whose box starts `top` down from the sidebar image's top, 0.03 high.
OCRLine name_line(std::string text, double top) {
  return OCRLine{std::move(text), 0.2, 1.0 - top - 0.03, 0.5, 0.03};
}

SidebarSessionPreview row(const AllowlistEntry& e, std::string preview, double top = 0.25) {
  return SidebarSessionPreview{e, name_line(e.name, top), std::move(preview)};
}

// Where a sidebar row built by sidebar_rows is clicked in the stand-in's window.
std::string click_on_row(int index) {
  const Point p = _sidebar_click_point(kSidebar, name_line("", 0.05 + 0.12 * index));
  return "click " + std::to_string(p.x) + " " + std::to_string(p.y);
}

// Pauses recorded instead of slept; the clock stands still.
struct RecordedTiming {
  std::vector<milliseconds> waits;
  ScanTiming timing() {
    return ScanTiming{[this](milliseconds pause) { waits.push_back(pause); },
                      [] { return LocalDateTime{2024, 5, 6, 7, 8, 9}; }};
  }
};

std::vector<milliseconds> ms(std::initializer_list<int> values) {
  std::vector<milliseconds> out;
  for (int v : values) out.push_back(milliseconds(v));
  return out;
}

std::string header(const std::string& name, const std::string& kind, const std::string& preview) {
  return "Session: " + name + "\nKind: " + kind + "\nSidebar preview: " + preview + "\n";
}

TEST(ChatScanGeometry, PointsAndRectanglesOfTheWindow) {
  EXPECT_EQ(build_content_rect(kWindow, kSidebar), kContent);
  EXPECT_EQ(_content_scroll_point(kContent), (Point{687, 294}));
  EXPECT_EQ(_sidebar_click_point(kSidebar, name_line("张三", 0.25)), (Point{160, 257}));
  EXPECT_EQ(_sidebar_scroll_point(kSidebar), (Point{180, 399}));

  // The floors and ceilings: a small window at an offset, and a sidebar narrower than any
  // the window rule gives.
  const Rect small_window{100, 50, 500, 250};
  const Rect small_sidebar = build_sidebar_rect(small_window);
  ASSERT_EQ(small_sidebar, (Rect{100, 122, 260, 200}));
  EXPECT_EQ(build_content_rect(small_window, small_sidebar), (Rect{402, 138, 280, 220}));
  EXPECT_EQ(_content_scroll_point(Rect{402, 138, 280, 220}), (Point{562, 298}));
  EXPECT_EQ(_sidebar_scroll_point(small_sidebar), (Point{230, 302}));
  EXPECT_EQ(_sidebar_click_point(small_sidebar, name_line("x", 0.312)), (Point{230, 187}));
  EXPECT_EQ(_sidebar_click_point(Rect{0, 0, 150, 200}, name_line("x", 0.502)), (Point{100, 103}));
}

TEST(ChatScanFiles, SlugsStayInsideTheSnapshotFolder) {
  struct Case {
    const char* name;
    const char* slug;
  };
  const Case cases[] = {
      {"Team A/B", "Team_A_B"},
      {"工程公司南部群", "工程公司南部群"},
      {"!!!", "session"},
      {"🙂🎉", "session"},
      {"", "session"},
      {"___", "session"},
      {"../../etc/passwd", "etc_passwd"},
      {"a\\b", "a_b"},
      {"..", "session"},
      {"张三（外包）", "张三_外包"},
      {"a_ b", "a__b"},
      {" -x- ", "-x-"},
      {"Café", "Caf"},
      {"ｆｕｌｌ", "session"},
      {"\xff\xfe", "session"},
  };
  for (const Case& c : cases) EXPECT_EQ(_safe_slug(c.name), c.slug) << c.name;
  EXPECT_EQ(_page_image_name("Team_A_B", 0), "Team_A_B.png");
  EXPECT_EQ(_page_image_name("Team_A_B", 1), "Team_A_B_p2.png");
  EXPECT_EQ(_page_image_name("Team_A_B", 2), "Team_A_B_p3.png");
}

TEST(ChatScanBody, ToolbarLabels) {
  struct Case {
    const char* text;
    bool label;
  };
  const Case cases[] = {
      {"搜索", true},  {" 聊天信息 ", true}, {"消息", true},  {"7", true},         {"好", true},
      {"  ", true},    {"2024", true},       {"12345", true}, {"搜索一下", false}, {"好的", false},
      {"１２", false}, {"7a", false},        {"ok", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_looks_like_toolbar_label(c.text), c.label) << c.text;
}

TEST(ChatScanBody, RenderKeepsTheFirstOfEachLineUpTo120) {
  const SidebarSessionPreview preview = row(entry("张三", "contact"), "在吗");
  EXPECT_EQ(_render_chat_body(preview, {}), header("张三", "contact", "在吗"));
  EXPECT_EQ(_render_chat_body(preview, {" 明天开会 ", "", "收到", "明天开会", "  "}),
            header("张三", "contact", "在吗") + "\n明天开会\n收到\n");

  std::vector<std::string> many;
  for (int i = 0; i < 130; ++i) many.push_back("line " + std::to_string(i % 125));
  std::string expected = header("张三", "contact", "在吗") + "\n";
  for (int i = 0; i < 120; ++i) expected += "line " + std::to_string(i) + "\n";
  EXPECT_EQ(_render_chat_body(preview, many), expected);
}

// Reading one opened chat against the scripted screen.
class ChatBodyPages_ : public ::testing::Test {
 protected:
  ChatBodyPages read(int pages) {
    return scan_chat_body_pages(row(entry("Team A/B", "group"), "报价"), kContent, pages,
                                timing_.timing());
  }
  fs::path snapshot_dir() const { return wechat_.folder() / "runtime/chat_snapshots"; }

  ScriptedWeChat wechat_;
  RecordedTiming timing_;
};

TEST_F(ChatBodyPages_, StopsAtARepeatedPageWithoutAddingItAgain) {
  wechat_.add_screen(body_lines({"12:30", "今天先到这里", "搜索", "7", "好", "收到", "收到"}));
  wechat_.add_screen(body_lines({"昨天 18:00", "报价单发你了", "今天先到这里"}));
  wechat_.add_screen(body_lines({"昨天 18:00", "报价单发你了", "今天先到这里"}));
  const ChatBodyPages pages = read(5);

  EXPECT_EQ(pages.body,
            header("Team A/B", "group", "报价") + "\n今天先到这里\n收到\n报价单发你了\n");
  EXPECT_THAT(wechat_.actions(), ElementsAre(kContentCapture, "ocr", kBodyScroll, kContentCapture,
                                             "ocr", kBodyScroll, kContentCapture, "ocr"));
  EXPECT_EQ(timing_.waits, ms({600, 600}));
  EXPECT_EQ(pages.image_path, snapshot_dir() / "Team_A_B_p3.png");
  // Only final names: the staged captures were moved into place.
  EXPECT_THAT(folder_listing(snapshot_dir()),
              ElementsAre("Team_A_B.png", "Team_A_B_p2.png", "Team_A_B_p3.png"));
}

TEST_F(ChatBodyPages_, ZeroPagesStillReadsOnePageAndNeverScrolls) {
  for (int pages : {0, 1, -3}) {
    wechat_.add_screen(body_lines({"第一页"}));
    const ChatBodyPages read_pages = read(pages);
    EXPECT_NE(read_pages.body.find("\n第一页\n"), std::string::npos) << pages;
    EXPECT_EQ(read_pages.image_path, snapshot_dir() / "Team_A_B.png") << pages;
  }
  EXPECT_THAT(wechat_.actions(),
              ElementsAre(kContentCapture, "ocr", kContentCapture, "ocr", kContentCapture, "ocr"));
  EXPECT_TRUE(timing_.waits.empty());
}

TEST_F(ChatBodyPages_, EmptyPagesNeverCountAsRepeatsAndTheBodyKeeps120Lines) {
  auto numbered = [](int from, int count) {
    std::vector<std::string> texts;
    for (int i = from; i < from + count; ++i) texts.push_back("消息内容 " + std::to_string(i));
    return texts;
  };
  wechat_.add_screen({});
  wechat_.add_screen({});
  wechat_.add_screen(body_lines(numbered(0, 45)));
  wechat_.add_screen(body_lines(numbered(45, 45)));
  wechat_.add_screen(body_lines(numbered(90, 45)));
  const ChatBodyPages pages = read(5);
  EXPECT_EQ(wechat_.recognitions(), 5);
  const std::string body = pages.body;
  EXPECT_NE(body.find("\n消息内容 119\n"), std::string::npos);
  EXPECT_EQ(body.find("消息内容 120"), std::string::npos);
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 4 + 120);
}

TEST_F(ChatBodyPages_, AFailedPageLeavesTheChatsEarlierFilesAsTheyWere) {
  write_text(snapshot_dir() / "Team_A_B.png", "old first page");
  write_text(snapshot_dir() / "Team_A_B_p2.png", "old second page");
  wechat_.add_screen(body_lines({"新的一页"}));
  wechat_.add_ocr_failure("Vision request failed");
  EXPECT_THAT([&] { read(3); }, ThrowsMessage<OCRError>(StrEq("Vision request failed")));
  EXPECT_THAT(folder_listing(snapshot_dir()), ElementsAre("Team_A_B.png", "Team_A_B_p2.png"));
  EXPECT_EQ(read_text(snapshot_dir() / "Team_A_B.png"), "old first page");
  EXPECT_EQ(read_text(snapshot_dir() / "Team_A_B_p2.png"), "old second page");
}

// Whole scans against the scripted WeChat.
class Scan : public ::testing::Test {
 protected:
  fs::path snapshot_dir() const { return wechat_.folder() / "runtime/chat_snapshots"; }

  ScriptedWeChat wechat_;
  RecordedTiming timing_;
  BridgeConfig config_ = scan_config();
};

TEST_F(Scan, VisibleScanOpensEachAllowlistedRowTopToBottom) {
  wechat_.add_screen(
      sidebar_rows({{"张三", "在吗"}, {"王五", "不在名单"}, {"南部工程群", "报价"}}));
  wechat_.add_screen(body_lines({"在吗", "明天来一趟"}));
  wechat_.add_screen(body_lines({"早上好"}));
  wechat_.add_screen(body_lines({"报价已发", "请查收"}));
  wechat_.add_screen(body_lines({"报价已发", "请查收"}));

  const std::vector<ChatSnapshot> snapshots =
      scan_visible_allowlisted_chats(config_, std::nullopt, 10, 2, timing_.timing());

  EXPECT_THAT(wechat_.actions(), ElementsAre(kProbeCapture, "activate", "window", kSidebarCapture,
                                             "ocr", "activate", click_on_row(0), kContentCapture,
                                             "ocr", kBodyScroll, kContentCapture, "ocr",  //
                                             "activate", click_on_row(2), kContentCapture, "ocr",
                                             kBodyScroll, kContentCapture, "ocr"));
  EXPECT_EQ(timing_.waits, ms({350, 600, 600, 600, 600}));
  ASSERT_EQ(snapshots.size(), 2u);
  const ChatSnapshot& first = snapshots[0];
  EXPECT_EQ(first.session_name, "张三");
  EXPECT_EQ(first.session_kind, "contact");
  EXPECT_EQ(first.captured_at, (LocalDateTime{2024, 5, 6, 7, 8, 9}));
  EXPECT_EQ(first.body, header("张三", "contact", "在吗") + "\n在吗\n明天来一趟\n早上好\n");
  EXPECT_EQ(first.text_path, snapshot_dir() / "张三.txt");
  EXPECT_EQ(first.image_path, snapshot_dir() / "张三_p2.png");
  EXPECT_EQ(read_text(first.text_path), first.body);
  EXPECT_EQ(snapshots[1].session_name, "工程公司南部群");
  EXPECT_EQ(snapshots[1].body, header("工程公司南部群", "group", "报价") + "\n报价已发\n请查收\n");
  EXPECT_THAT(folder_listing(snapshot_dir()),
              ElementsAre("工程公司南部群.png", "工程公司南部群.txt", "工程公司南部群_p2.png",
                          "张三.png", "张三.txt", "张三_p2.png"));
}

TEST_F(Scan, VisibleScanTargetAndLimit) {
  struct Case {
    const char* title;
    std::optional<std::string> target;
    int limit;
    std::vector<std::string> scanned;
  };
  const Case cases[] = {
      {"target by normalised name", " 工程 公司南部群 ", 10, {"工程公司南部群"}},
      {"target by alias is no entry name", "南部工程群", 10, {}},
      {"target not visible", "李四", 10, {}},
      {"empty target is no target", "", 10, {"张三", "Team A/B", "工程公司南部群"}},
      {"limit keeps the top rows", std::nullopt, 2, {"张三", "Team A/B"}},
      {"limit zero", std::nullopt, 0, {}},
      {"negative limit", std::nullopt, -1, {}},
  };
  for (const Case& c : cases) {
    ScriptedWeChat wechat;
    wechat.add_screen(
        sidebar_rows({{"张三", "在吗"}, {"Team A/B", "进度"}, {"南部工程群", "报价"}}));
    for (std::size_t i = 0; i < c.scanned.size(); ++i) wechat.add_screen(body_lines({"正文"}));
    const std::vector<ChatSnapshot> snapshots =
        scan_visible_allowlisted_chats(config_, c.target, c.limit, 1, timing_.timing());
    std::vector<std::string> names;
    for (const ChatSnapshot& s : snapshots) names.push_back(s.session_name);
    EXPECT_EQ(names, c.scanned) << c.title;
    EXPECT_EQ(wechat.recognitions(), 1 + static_cast<int>(c.scanned.size())) << c.title;
  }
}

TEST_F(Scan, WithoutScreenRecordingNothingIsTouched) {
  wechat_.tools().set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "fail");
  wechat_.tools().set("KESTRUNE_TEST_SCREENCAPTURE_STDERR", "could not create image from display");
  const std::string expected =
      "could not create image from display\nOpen System Settings > Privacy & Security > Screen "
      "Recording, and allow your terminal or Codex.";
  for (bool recent : {false, true}) {
    const auto scan = [&] {
      if (recent)
        scan_recent_allowlisted_chats(config_, 4, 8, 4, timing_.timing());
      else
        scan_visible_allowlisted_chats(config_, std::nullopt, 10, 4, timing_.timing());
    };
    EXPECT_THAT(scan, ThrowsMessage<ScreenCaptureError>(StrEq(expected))) << recent;
  }
  EXPECT_THAT(wechat_.actions(), ElementsAre(kProbeCapture, kProbeCapture));
}

TEST_F(Scan, AFailedClickStopsTheScan) {
  wechat_.add_screen(sidebar_rows({{"张三", "在吗"}}));
  wechat_.tools().set("KESTRUNE_TEST_SWIFT_FAIL_ONLY", "click_point.swift");
  wechat_.tools().set("KESTRUNE_TEST_SWIFT_EXIT", "1");
  wechat_.tools().set("KESTRUNE_TEST_SWIFT_STDERR", "not allowed to post events");
  EXPECT_THROW(scan_visible_allowlisted_chats(config_, std::nullopt, 10, 4, timing_.timing()),
               InputAutomationError);
  EXPECT_EQ(wechat_.actions().back(), click_on_row(0));
  EXPECT_FALSE(fs::exists(snapshot_dir() / "张三.txt"));
}

TEST_F(Scan, RecentScanScrollsTheSidebarAndStopsWhenItNoLongerMoves) {
  // Page 1 shows 张三 twice with two previews and Team A/B; page 2 has scrolled to Team A/B
  // and 南部工程群; page 3 shows the same as page 2: the end of the list.
  std::vector<testing::ScreenLine> first_page =
      sidebar_rows({{"张三", "在吗"}, {"Team A/B", "进度"}, {"张三", "收到"}});
  wechat_.add_screen(first_page);
  wechat_.add_screen(body_lines({"张三正文"}));
  wechat_.add_screen(body_lines({"进度正文"}));
  wechat_.add_screen(body_lines({"张三正文"}));
  wechat_.add_screen(sidebar_rows({{"Team A/B", "进度"}, {"南部工程群", "报价"}}));
  wechat_.add_screen(body_lines({"报价正文"}));
  wechat_.add_screen(sidebar_rows({{"Team A/B", "进度"}, {"南部工程群", "报价"}}));

  const std::vector<ChatSnapshot> snapshots =
      scan_recent_allowlisted_chats(config_, 5, 8, 1, timing_.timing());

  std::vector<std::string> names;
  for (const ChatSnapshot& s : snapshots) names.push_back(s.session_name);
  EXPECT_THAT(names, ElementsAre("张三", "Team A/B", "张三", "工程公司南部群"));
  EXPECT_EQ(snapshots[0].body, header("张三", "contact", "在吗") + "\n张三正文\n");
  EXPECT_EQ(snapshots[2].body, header("张三", "contact", "收到") + "\n张三正文\n");
  EXPECT_THAT(wechat_.actions(), ElementsAreArray(std::vector<std::string>{
                                     kProbeCapture,   "activate",      "window",
                                     kSidebarCapture, "ocr",  //
                                     "activate",      click_on_row(0), kContentCapture,
                                     "ocr",  //
                                     "activate",      click_on_row(1), kContentCapture,
                                     "ocr",  //
                                     "activate",      click_on_row(2), kContentCapture,
                                     "ocr",                                    //
                                     kSidebarScroll,  kSidebarCapture, "ocr",  //
                                     "activate",      click_on_row(1), kContentCapture,
                                     "ocr",  //
                                     kSidebarScroll,  kSidebarCapture, "ocr"}));
  EXPECT_EQ(timing_.waits, ms({350, 700, 700, 700, 700, 700, 700}));
}

TEST_F(Scan, RecentScanPerPageLimitAndLastPage) {
  wechat_.add_screen(
      sidebar_rows({{"张三", "在吗"}, {"Team A/B", "进度"}, {"南部工程群", "报价"}}));
  wechat_.add_screen(body_lines({"一"}));
  wechat_.add_screen(sidebar_rows({{"Team A/B", "进度"}, {"南部工程群", "报价"}}));
  wechat_.add_screen(body_lines({"二"}));

  // Two sidebar pages of one chat each; no scroll after the last page.
  const std::vector<ChatSnapshot> snapshots =
      scan_recent_allowlisted_chats(config_, 2, 1, 1, timing_.timing());
  ASSERT_EQ(snapshots.size(), 2u);
  EXPECT_EQ(snapshots[0].session_name, "张三");
  EXPECT_EQ(snapshots[1].session_name, "Team A/B");
  const std::vector<std::string> actions = wechat_.actions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), kSidebarScroll), 1);
  EXPECT_EQ(actions.back(), "ocr");
  EXPECT_EQ(wechat_.recognitions(), 4);
}

TEST_F(Scan, AFailureMidScanKeepsFinishedChatsFilesAndNoPartialOnes) {
  write_text(snapshot_dir() / "Team_A_B.txt", "earlier snapshot\n");
  wechat_.add_screen(sidebar_rows({{"张三", "在吗"}, {"Team A/B", "进度"}}));
  wechat_.add_screen(body_lines({"张三正文"}));
  wechat_.add_screen(body_lines({"更早的消息"}));
  wechat_.add_screen(body_lines({"进度第一页"}));
  wechat_.add_ocr_failure("Vision request failed");
  EXPECT_THROW(scan_visible_allowlisted_chats(config_, std::nullopt, 10, 2, timing_.timing()),
               OCRError);
  EXPECT_THAT(folder_listing(snapshot_dir()),
              ElementsAre("Team_A_B.txt", "张三.png", "张三.txt", "张三_p2.png"));
  EXPECT_EQ(read_text(snapshot_dir() / "Team_A_B.txt"), "earlier snapshot\n");
}

}  // namespace
}  // namespace kestrune
