/*
 * Checks how session titles are folded into comparable names and how allowlist entries match
 * titles. The first test holds normalize_session_name to a table of titles. The others check
 * AllowlistEntry::matches, the allows_* switches and all_names for enabled and disabled entries.
 */
#include "models.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(NormalizeSessionName, FoldsSpacesBracketsAndCase) {
  struct Case {
    const char* title;
    const char* expected;
  };
  // Bracket pairs may mix full-width and ASCII ("（x)y" gives "y") and do not nest. In "(a(b)c)"
  // the first "(" closes at the first ")", which drops "(a(b)" and leaves "c)". Square brackets
  // survive, and a title that is one bracket pair folds to "".
  const Case kCases[] = {
      {"  Project（A） Team ", "projectteam"},
      {"张三 (销售)", "张三"},
      {"张三（销售）", "张三"},
      {"张\u3000三\u00a0", "张三"},
      {"a\u200bb", "a\u200bb"},
      {"(abc", "(abc"},
      {"（x)y", "y"},
      {"(a(b)c)", "c)"},
      {"[x] (y) z", "[x]z"},
      {"Straße", "strasse"},
      {"（已退出）", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(normalize_session_name(c.title), c.expected) << c.title;
}

// Containment runs one way only: the title must hold the name. So "ab" fails against "abc", and
// the group entry at 45 fails against "张三".
TEST(AllowlistEntry, MatchesByTrimmedEqualityNormalFormOrContainment) {
  AllowlistEntry entry{.name = "abc", .kind = "contact", .aliases = {"（已退出）"}};
  struct Case {
    const char* title;
    bool expected;
  };
  // The alias folds to "", yet only trimmed equality matches it; "(已退出)x" folds to "x" and does
  // not match.
  const Case kCases[] = {
      {"ABC", true},          {"xx ABC 群", true}, {"ab", false},
      {" （已退出） ", true}, {"已退出", false},   {"(已退出)x", false},
  };
  for (const auto& c : kCases) EXPECT_EQ(entry.matches(c.title), c.expected) << c.title;

  const AllowlistEntry zhang{.name = "张三", .kind = "contact"};
  EXPECT_TRUE(zhang.matches("张三的工作群"));
  EXPECT_TRUE(zhang.matches("张 三"));
  const AllowlistEntry group{.name = "张三的工作群", .kind = "group"};
  EXPECT_FALSE(group.matches("张三"));
}

// Disabled wins over every trigger flag, but all_names still reports the name.
TEST(AllowlistEntry, DisabledEntryMatchesAndAllowsNothing) {
  const AllowlistEntry entry{.name = "张三",
                             .kind = "contact",
                             .enabled = false,
                             .trigger_receive = true,
                             .trigger_send = true,
                             .trigger_at_me = true};
  EXPECT_FALSE(entry.matches("张三"));
  EXPECT_FALSE(entry.allows_receive());
  EXPECT_FALSE(entry.allows_send());
  EXPECT_FALSE(entry.allows_at_me());
  EXPECT_EQ(entry.all_names(), std::vector<std::string>{"张三"});
}

}  // namespace
}  // namespace kestrune
