#include "json_io.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(JsonIo, BothFormsKeepOrderAndNonAscii) {
  const Json doc = Json::parse(R"({"b": 1, "a": ["张三", true, null], "c": {}, "d": 1.5})");
  EXPECT_EQ(to_compact_json(doc), R"({"b": 1, "a": ["张三", true, null], "c": {}, "d": 1.5})");
  EXPECT_EQ(to_pretty_json(doc),
            "{\n  \"b\": 1,\n  \"a\": [\n    \"张三\",\n    true,\n    null\n  ],\n"
            "  \"c\": {},\n  \"d\": 1.5\n}");
}

TEST(JsonIo, InvalidUtf8IsReplacedNotThrown) {
  EXPECT_EQ(to_compact_json(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonIo, Truthiness) {
  for (const char* falsy : {"false", "null", "0", "0.0", "\"\"", "[]", "{}"})
    EXPECT_FALSE(json_truthy(Json::parse(falsy))) << falsy;
  for (const char* truthy : {"true", "1", "-1", "0.5", "\"0\"", "\" \"", "[0]", "{\"a\":0}"})
    EXPECT_TRUE(json_truthy(Json::parse(truthy))) << truthy;
}

TEST(JsonIo, WholeNumbersAreReadLenientlyButNeverGuessed) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> expected;
  };
  const Case kCases[] = {
      {"5", 5},
      {"-3", -3},
      {"57.9", 57},
      {"-57.9", -57},
      {"\" 42 \"", 42},
      {"\"+7\"", 7},
      {"9223372036854775807", INT64_MAX},
      {"18446744073709551615", std::nullopt},
      {"9.3e18", std::nullopt},
      {"\"+-1\"", std::nullopt},
      {"\"5.0\"", std::nullopt},
      {"\"abc\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[1]", std::nullopt},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(json_whole_number(Json::parse(c.json)), c.expected) << c.json;
}

}  // namespace
}  // namespace kestrune
