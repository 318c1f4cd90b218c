#include "local_time.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

TEST(LocalTime, ParsesTheFormsMessagesCarry) {
  struct Case {
    const char* text;
    std::optional<LocalDateTime> expected;
  };
  const Case kCases[] = {
      {"2024-03-05T09:30:12", LocalDateTime{2024, 3, 5, 9, 30, 12}},
      {"2024-03-05 09:30:12", LocalDateTime{2024, 3, 5, 9, 30, 12}},
      {"2024-03-05T09:30:12.123456", LocalDateTime{2024, 3, 5, 9, 30, 12}},
      {"2024-03-05T09:30", LocalDateTime{2024, 3, 5, 9, 30, 0}},
      {"2024-02-30T09:30:12", std::nullopt},
      {"2024-03-05T24:00:00", std::nullopt},
      {"2024-03-05", std::nullopt},
      {"2024-03-05T09:30:12Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(parse_iso(c.text), c.expected) << c.text;
}

TEST(LocalTime, WallClockArithmeticCrossesDaysAndYears) {
  const LocalDateTime t{2023, 12, 31, 23, 59, 30};
  EXPECT_EQ(to_iso(add_seconds(t, 45)), "2024-01-01T00:00:15");
  EXPECT_EQ(to_iso(add_seconds(LocalDateTime{2024, 3, 1, 0, 0, 0}, -24 * 3600)),
            "2024-02-29T00:00:00");
  EXPECT_EQ(format_time(t, "%Y%m%d-%H%M%S"), "20231231-235930");
}

TEST(LocalTime, UnixRoundTripInLocalZone) {
  const LocalDateTime t{2024, 6, 1, 12, 0, 0};
  EXPECT_EQ(local_from_unix(to_unix(t)), t);
}

}  // namespace
}  // namespace kestrune
