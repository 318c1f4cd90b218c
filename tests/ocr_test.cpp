/*
 * Tests recognize_text_lines, which runs a Swift script on an image and turns its tab-separated
 * output into OCRLine records. The fixture writes a small image file and sets the environment
 * variables that the test's tools read to choose the tool's output, exit status, stdout, stderr
 * and argument log. The tests cover parsing and order, the arguments the tool gets, and how a
 * failing or missing tool becomes an OCRError.
 */
#include "ocr.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

using testing::StandInTools;
using testing::TempDir;
using testing::write_text;

class RecognizeTextLines : public ::testing::Test {
 protected:
  void SetUp() override { write_text(image_, "png"); }

  // Sets the text the tool will print, then runs recognition on the fixture's image.
  std::vector<OCRLine> recognise(const std::string& tool_output) {
    tools_.set("KESTRUNE_TEST_OCR_LINES", tool_output);
    return recognize_text_lines(image_.string());
  }

  TempDir dir_;
  fs::path image_ = dir_ / "side.png";
  StandInTools tools_;
};

// Only lines with exactly five tab-separated fields and finite numbers are kept. Numbers may carry
// a sign, surrounding spaces or an exponent, and "nan" or letters reject the line. Text is
// trimmed, may be empty, and a trailing "\r" is dropped. Lines are ordered by top = 1 - y -
// height, then by x. "right" and "left" both have top 0.05, "张三" has 0.25, the empty text 0.45 and
// "low" 0.85.
TEST_F(RecognizeTextLines, KeepsWellFormedLinesInScreenOrder) {
  const std::vector<OCRLine> lines = recognise(
      "right\t0.5\t0.9\t0.2\t0.05\n"
      "four fields\t0.1\t0.5\t0.2\n"
      "six fields\t0.1\t0.5\t0.2\t0.05\textra\n"
      "letters\t0.1\tabc\t0.2\t0.05\n"
      "low\t0.0\t0.1\t0.5\t0.05\r\n"
      "\n"
      "diagnostic: model loaded\n"
      "  left  \t0.1\t0.9\t0.2\t0.05\n"
      "not a number\tnan\t0.5\t0.2\t0.05\n"
      "\t0.3\t0.5\t0.2\t0.05\n"
      "张三\t+0.05\t 0.7 \t1e-1\t0.05");
  std::vector<std::string> texts;
  for (const OCRLine& line : lines) texts.push_back(line.text);
  // Equal tops go left to right; y 0.9 with height 0.05 is top 0.05, above everything else.
  EXPECT_EQ(texts, (std::vector<std::string>{"left", "right", "张三", "", "low"}));
  // Fields follow the tool's order: text, x, y, width, height; "+0.05", " 0.7 " and "1e-1" parse
  // as 0.05, 0.7 and 0.1.
  EXPECT_EQ(lines[2], (OCRLine{"张三", 0.05, 0.7, 0.1, 0.05}));
  EXPECT_NEAR(lines[0].top(), 0.05, 1e-12);
  EXPECT_NEAR(lines[4].top(), 0.85, 1e-12);
}

// Three lines with identical position keep the tool's order "b", "a", "c", so the sort is stable.
TEST_F(RecognizeTextLines, EqualKeysKeepTheToolsOrder) {
  const std::vector<OCRLine> lines =
      recognise("b\t0.1\t0.5\t0.2\t0.05\na\t0.1\t0.5\t0.2\t0.05\nc\t0.1\t0.5\t0.2\t0.05\n");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text + lines[1].text + lines[2].text, "bac");
}

TEST_F(RecognizeTextLines, EmptyOutputIsNoLines) { EXPECT_TRUE(recognise("").empty()); }

// A relative path with ".." is resolved against the working folder. The tool's log shows the
// bundled script path and then the absolute image path.
TEST_F(RecognizeTextLines, ToolGetsTheScriptAndTheAbsoluteImagePath) {
  tools_.set("KESTRUNE_TEST_SWIFT_LOG", (dir_ / "log").string());
  const testing::ScopedWorkingDir cwd(dir_.path());
  recognize_text_lines("./sub/../side.png");
  const std::string log = testing::read_text(dir_ / "log");
  const std::string script = std::string(KESTRUNE_SOURCE_DIR) + "/bin/ocr_sidebar.swift";
  EXPECT_EQ(log, script + "\n" + image_.string() + "\n--\n");
  EXPECT_TRUE(fs::exists(script));
}

// When the tool exits non-zero, its trimmed stderr is the message. Empty stderr falls back to
// stdout, and if both are empty the message is "unknown OCR failure".
TEST_F(RecognizeTextLines, FailuresCarryTheToolsMessage) {
  struct Case {
    const char* stdout_text;
    const char* stderr_text;
    const char* message;
  };
  const Case cases[] = {
      {"", " text recognition failed: no memory \n", "text recognition failed: no memory"},
      {"only stdout", "", "only stdout"},
      {"", "", "unknown OCR failure"},
  };
  for (const Case& c : cases) {
    tools_.set("KESTRUNE_TEST_SWIFT_EXIT", "3");
    tools_.set("KESTRUNE_TEST_SWIFT_STDOUT", c.stdout_text);
    tools_.set("KESTRUNE_TEST_SWIFT_STDERR", c.stderr_text);
    EXPECT_THAT([&] { recognise("a\t0.1\t0.5\t0.2\t0.05\n"); },
                ThrowsMessage<OCRError>(StrEq(c.message)));
  }
}

// Both the tool folder and PATH point at a folder that does not exist, so starting swift fails and
// the system error text ends up in the OCRError.
TEST_F(RecognizeTextLines, MissingSwiftIsAnOcrError) {
  tools_.set("KESTRUNE_TOOL_DIR", (dir_ / "none").string());
  tools_.set("PATH", (dir_ / "none").string());
  EXPECT_THAT([&] { recognise(""); },
              ThrowsMessage<OCRError>(StrEq("cannot start swift: No such file or directory")));
}

}  // namespace
}  // namespace kestrune
