#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Local wall-clock date-times without a zone, to whole seconds, as messages carry them.
namespace kestrune {

struct LocalDateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;

  auto operator<=>(const LocalDateTime&) const = default;
};

// The machine's local time now, sub-seconds dropped.
LocalDateTime now_local();
// Seconds since the Unix epoch now, with the fraction.
double now_unix();
// A Unix time read in the machine's local time zone.
LocalDateTime local_from_unix(std::int64_t unix_seconds);
// The Unix time of a local date-time, read in the machine's local time zone.
std::int64_t to_unix(const LocalDateTime& t);
// Wall-clock arithmetic: the calendar moves, the time zone plays no part.
LocalDateTime add_seconds(const LocalDateTime& t, std::int64_t seconds);
// The form the store writes: YYYY-MM-DDTHH:MM:SS.
std::string to_iso(const LocalDateTime& t);
// strftime-style formatting ("%Y%m%d-%H%M%S").
std::string format_time(const LocalDateTime& t, const char* pattern);
// Reads YYYY-MM-DD[T| ]HH:MM[:SS[.fraction]]; the fraction is dropped. Anything else,
// or a date that does not exist, gives nothing.
std::optional<LocalDateTime> parse_iso(std::string_view text);
// The store's threshold for "the last N hours": local now minus N hours, ISO form.
std::string hours_ago_iso(std::int64_t hours);

}  // namespace kestrune
