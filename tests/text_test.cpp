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

}  // namespace
}  // namespace kestrune::text
