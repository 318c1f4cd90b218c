/*
 * Unit tests for the HTTP helpers: form-encoded query reading, target splitting, decimal parsing,
 * whole-number parameters, JSON replies and HTML error pages.
 */
#include "companion/http.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kestrune {
namespace {

TEST(QueryParams, FormDecodingFirstNonEmptyValue) {
  struct Case {
    const char* query;
    const char* name;
    const char* expected;
  };
  // Names and values are both form-decoded ("+" is a space, escapes become bytes); the first
  // non-empty value wins; a name with no "=" reads as empty; a broken escape is kept as written.
  const Case kCases[] = {
      {"q=%E9%A2%84%E7%AE%97+%E5%AE%A1%E6%A0%B8", "q", "预算 审核"},
      {"a=1&a=2", "a", "1"},
      {"a=&a=2", "a", "2"},  // an empty value counts as absent
      {"a", "a", ""},
      {"a=x%2", "a", "x%2"},  // a broken escape stays as it is
      {"a%20b=c", "a b", "c"},
      {"token=%2B1", "token", "+1"},
      {"", "a", ""},
      {"&&b=2&", "b", "2"},
  };
  for (const auto& c : kCases) EXPECT_EQ(QueryParams(c.query).get(c.name), c.expected) << c.query;
}

TEST(SplitTarget, PathQueryAndFragment) {
  EXPECT_EQ(split_target("/api/state?x=1&y=2").path, "/api/state");
  EXPECT_EQ(split_target("/api/state?x=1&y=2").query, "x=1&y=2");
  // The fragment is cut first, so a "?" after "#" starts no query.
  EXPECT_EQ(split_target("/a#frag?no").path, "/a");
  EXPECT_EQ(split_target("/a#frag?no").query, "");
  EXPECT_EQ(split_target("/a?q=1#f").query, "q=1");
}

TEST(ParseDecimal, BlanksAndSignOnly) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> expected;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  // Blanks and a sign are accepted, and so are leading zeros; hex, fractions, exponents and a lone
  // sign are not. Overflow clamps to the maximum, or to its negation for negative text, not to the
  // type's minimum.
  const Case kCases[] = {
      {"24", 24},
      {" -3 ", -3},
      {"+7", 7},
      {"010", 10},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1e3", std::nullopt},
      {"99999999999999999999999", max},
      {"-99999999999999999999999", -max},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_decimal(c.text), c.expected) << c.text;
}

TEST(WholeNumberParam, DefaultWhenAbsentFailureWhenNotANumber) {
  EXPECT_EQ(whole_number_param(QueryParams("hours=5"), "hours", 24), 5);
  EXPECT_EQ(whole_number_param(QueryParams("hours="), "hours", 24), 24);
  // A negative value passes through unchanged; range checks are left to the caller.
  EXPECT_EQ(whole_number_param(QueryParams("limit=-1"), "limit", 50), -1);
  EXPECT_THROW(whole_number_param(QueryParams("hours=abc"), "hours", 24), RequestFailure);
}

TEST(SendJson, OneLineWithSpacesAndUtf8AsIs) {
  const HttpReply reply =
      _send_json(Json::object({{"名", "预算"}, {"n", Json::array({1, 2})}}), 201);
  EXPECT_EQ(reply.status, 201u);
  EXPECT_EQ(reply.content_type, "application/json; charset=utf-8");
  // One line, with ", " and ": " as separators and UTF-8 kept raw.
  EXPECT_EQ(reply.body, "{\"名\": \"预算\", \"n\": [1, 2]}");
}

TEST(ErrorPage, NamesStatusAndEscapedMessage) {
  const HttpReply reply = error_page(404, "Unknown <API> endpoint");
  EXPECT_EQ(reply.status, 404u);
  EXPECT_NE(reply.body.find("Error code: 404"), std::string::npos);
  EXPECT_NE(reply.body.find("Unknown &lt;API&gt; endpoint"), std::string::npos);
  // This content type has no space after the semicolon, unlike the JSON one.
  EXPECT_EQ(reply.content_type, "text/html;charset=utf-8");
}

}  // namespace
}  // namespace kestrune
