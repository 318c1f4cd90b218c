#include "text.hpp"

#include <gtest/gtest.h>

namespace kestrune::text {
namespace {

TEST(Text, TrimAndRemoveUseUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* input;
    const char* trimmed;
    const char* compact;
  };
  const Case kCases[] = {
      {"\u3000 a b\u00a0\t\n", "a b", "ab"},
      {"\u200ba b\u200b", "\u200ba b\u200b", "\u200bab\u200b"},
      {"   ", "", ""},
      {"", "", ""},
      {"\xff a \xfe", "\xff a \xfe",
       "\xff"
       "a\xfe"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(trim(c.input), c.trimmed) << c.input;
    EXPECT_EQ(remove_whitespace(c.input), c.compact) << c.input;
  }
}

TEST(Text, CaseFoldingIsFullAndLowerCaseIsNot) {
  EXPECT_EQ(case_fold("Straße ABC Ärger"), "strasse abc ärger");
  EXPECT_EQ(to_lower("Straße ABC"), "straße abc");
  EXPECT_EQ(case_fold("微信＠"), "微信＠");
}

TEST(Text, CodePointsRoundTrip) {
  const std::string s = "a项目😀";
  EXPECT_EQ(length(s), 4u);
  EXPECT_EQ(to_utf8(to_utf32(s)), s);
  EXPECT_EQ(to_utf32("\xff"), std::u32string(1, U'\uFFFD'));
}

TEST(Text, PrintableEscapesControlCharactersAndBadBytesOnly) {
  struct Case {
    const char* stored;
    const char* shown;
  };
  const Case kCases[] = {
      {"项目群 | 张三: 收到 ok \\ \u00a0\u3000", "项目群 | 张三: 收到 ok \\ \u00a0\u3000"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"line\r\nnext\ttab", "line\\r\\nnext\\ttab"},
      {"del\x7f", "del\\x7f"},
      {"csi\xc2\x9b"
       "2J nel\xc2\x85",
       "csi\\u009b2J nel\\u0085"},
      {"raw\x9b byte \xff\xfe", "raw\\x9b byte \\xff\\xfe"},
      {"cut \xe4\xb8", "cut \\xe4\\xb8"},
  };
  for (const Case& c : kCases) EXPECT_EQ(printable(c.stored), c.shown) << c.stored;
  EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
}

TEST(Text, ShortenCutsLongTextAtACodePointWithAnEllipsis) {
  EXPECT_EQ(shorten("abc", 3), "abc");
  EXPECT_EQ(shorten("abcd", 3), "abc…");
  EXPECT_EQ(shorten("一二三四", 2), "一二…");
  EXPECT_EQ(shorten(std::string(50'000'000, 'x')).size(), 40u + std::string("…").size());
}

}  // namespace
}  // namespace kestrune::text
