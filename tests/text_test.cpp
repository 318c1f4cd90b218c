/*
 * Table-driven checks of the text helpers' Unicode rules. They cover which characters count as
 * white space and line breaks, full case folding versus plain lowering, and UTF-8 decoding of
 * malformed bytes. They also cover escaping for display, shortening by code points, splitting, and
 * locale-independent number parsing. Each failure message names the input or a case title.
 */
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
  // U+3000 and U+00A0 count as white space but the zero-width U+200B does not, so it survives both
  // operations; the invalid bytes \xff and \xfe are kept, and only the ASCII spaces beside them
  // go.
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
  // Full folding turns ß into "ss" and Ä into ä, while CJK and the full-width @ have no folded
  // form.
  EXPECT_EQ(case_fold("Straße ABC Ärger"), "strasse abc ärger");
  EXPECT_EQ(to_lower("Straße ABC"), "straße abc");
  EXPECT_EQ(case_fold("微信＠"), "微信＠");
}

TEST(Text, CodePointsRoundTrip) {
  const std::string s = "a项目😀";
  // The string is eight bytes (1 + 3 + 4) but four code points.
  EXPECT_EQ(length(s), 4u);
  EXPECT_EQ(to_utf8(to_utf32(s)), s);
  // A byte that starts no character decodes to U+FFFD.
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
  // The length is given explicitly so the embedded NUL is not cut off by the C string.
  EXPECT_EQ(printable(std::string("a\0b", 3)), "a\\x00b");
}

TEST(Text, ShortenCutsLongTextAtACodePointWithAnEllipsis) {
  EXPECT_EQ(shorten("abc", 3), "abc");
  EXPECT_EQ(shorten("abcd", 3), "abc…");
  EXPECT_EQ(shorten("一二三四", 2), "一二…");
  // The default limit keeps 40 code points before the ellipsis, even for 50 million bytes of
  // input.
  EXPECT_EQ(shorten(std::string(50'000'000, 'x')).size(), 40u + std::string("…").size());
}

TEST(Text, DecodingTakesOneByteForEachThatStartsNoWellFormedCharacter) {
  struct Case {
    const char* title;
    std::string input;
    char32_t code_point;
    std::size_t length;
    bool valid;
  };
  // Each malformed start consumes exactly one byte: a truncated three-byte sequence, an overlong
  // form, a UTF-16 surrogate, and a value above U+10FFFF.
  const Case kCases[] = {
      {"ascii", "a", U'a', 1, true},
      {"three bytes", "项", U'项', 3, true},
      {"four bytes", "😀", U'😀', 4, true},
      {"stray continuation", "\x80", U'\uFFFD', 1, false},
      {"cut short", "\xE9\xA1", U'\uFFFD', 1, false},
      {"overlong", "\xE0\x80\xAF", U'\uFFFD', 1, false},
      {"surrogate", "\xED\xA0\x80", U'\uFFFD', 1, false},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", U'\uFFFD', 1, false},
  };
  for (const Case& c : kCases) {
    const DecodedChar decoded = decode_at(c.input, 0);
    EXPECT_EQ(decoded.code_point, c.code_point) << c.title;
    EXPECT_EQ(decoded.length, c.length) << c.title;
    EXPECT_EQ(decoded.valid, c.valid) << c.title;
  }
  // Malformed bytes are dropped and everything else is kept in order.
  EXPECT_EQ(valid_utf8("a\xE9\xA1"
                       "b项\xFF"
                       "😀"),
            "ab项😀");
  // The second argument caps the result in code points: a, b and 项 make three.
  EXPECT_EQ(valid_utf8("a\xE9\xA1"
                       "b项\xFF"
                       "😀",
                       3),
            "ab项");
}

TEST(Text, LinesSplitAtEveryLineBreak) {
  // \r\n counts as one break, while \r, VT, FF, \x1c, U+2028 and U+0085 each break alone; a final
  // break adds no empty line, but two breaks in a row do.
  EXPECT_EQ(split_lines("a\nb\r\nc\rd\x0b"
                        "e\x0c"
                        "f\x1cg\u2028h\u0085i\n\nj\n"),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i", "", "j"}));
  EXPECT_TRUE(split_lines("").empty());
  EXPECT_EQ(split_lines("a\tb"), std::vector<std::string>{"a\tb"});
}

TEST(Text, SplitKeepsEmptyPieces) {
  // Leading, doubled and trailing separators each yield an empty piece, and an empty input yields
  // one empty piece.
  EXPECT_EQ(split(",a,,b,", ','), (std::vector<std::string_view>{"", "a", "", "b", ""}));
  EXPECT_EQ(split("", ','), std::vector<std::string_view>{""});
}

TEST(Text, RealsAreFiniteDecimalsWhateverTheLocale) {
  struct Case {
    const char* text;
    std::optional<double> real;
    std::optional<int> truncated;
  };
  // Truncation goes toward zero (−3.5 gives −3, −0.9 gives 0); 3e9 is a valid real but exceeds
  // int, and comma decimals, nan, inf, overflow and hex are all rejected.
  const Case cases[] = {
      {"12", 12, 12},     {" -3.5 ", -3.5, -3}, {"+0.25", 0.25, 0}, {"1e-1", 0.1, 0},
      {"10.7", 10.7, 10}, {"-0.9", -0.9, 0},    {"3e9", 3e9, {}},   {"", {}, {}},
      {"abc", {}, {}},    {"1.5x", {}, {}},     {"1,5", {}, {}},    {"nan", {}, {}},
      {"inf", {}, {}},    {"1e999", {}, {}},    {"0x10", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_real(c.text), c.real) << c.text;
    EXPECT_EQ(parse_truncated_int(c.text), c.truncated) << c.text;
  }
}

}  // namespace
}  // namespace kestrune::text
