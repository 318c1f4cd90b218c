#include "local_time.hpp"

#include <array>
#include <charconv>
#include <chrono>
#include <ctime>

namespace kestrune {
namespace {

std::tm to_tm(const LocalDateTime& t) {
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  tm.tm_isdst = -1;
  return tm;
}

LocalDateTime from_tm(const std::tm& tm) {
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

bool read_int(std::string_view text, std::size_t pos, std::size_t width, int& out) {
  if (pos + width > text.size()) return false;
  for (std::size_t i = pos; i < pos + width; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  std::from_chars(text.data() + pos, text.data() + pos + width, out);
  return true;
}

}  // namespace

LocalDateTime now_local() { return local_from_unix(static_cast<std::int64_t>(std::time(nullptr))); }

double now_unix() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

LocalDateTime local_from_unix(std::int64_t unix_seconds) {
  const auto seconds = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return from_tm(tm);
}

std::int64_t to_unix(const LocalDateTime& t) {
  std::tm tm = to_tm(t);
  return static_cast<std::int64_t>(std::mktime(&tm));
}

LocalDateTime add_seconds(const LocalDateTime& t, std::int64_t seconds) {
  using namespace std::chrono;
  const sys_days day = year_month_day{year{t.year}, month{static_cast<unsigned>(t.month)},
                                      std::chrono::day{static_cast<unsigned>(t.day)}};
  const auto total = sys_seconds{day} + hours{t.hour} + minutes{t.minute} +
                     std::chrono::seconds{t.second} + std::chrono::seconds{seconds};
  const sys_days new_day = floor<days>(total);
  const year_month_day ymd{new_day};
  const hh_mm_ss hms{total - new_day};
  return {static_cast<int>(ymd.year()),
          static_cast<int>(unsigned(ymd.month())),
          static_cast<int>(unsigned(ymd.day())),
          static_cast<int>(hms.hours().count()),
          static_cast<int>(hms.minutes().count()),
          static_cast<int>(hms.seconds().count())};
}

std::string to_iso(const LocalDateTime& t) { return format_time(t, "%Y-%m-%dT%H:%M:%S"); }

std::string format_time(const LocalDateTime& t, const char* pattern) {
  const std::tm tm = to_tm(t);
  std::array<char, 128> buffer{};
  const std::size_t n = std::strftime(buffer.data(), buffer.size(), pattern, &tm);
  return std::string(buffer.data(), n);
}

std::optional<LocalDateTime> parse_iso(std::string_view text) {
  LocalDateTime t;
  t.second = 0;
  if (!read_int(text, 0, 4, t.year) || text.size() < 16 || text[4] != '-' ||
      !read_int(text, 5, 2, t.month) || text[7] != '-' || !read_int(text, 8, 2, t.day) ||
      (text[10] != 'T' && text[10] != ' ') || !read_int(text, 11, 2, t.hour) || text[13] != ':' ||
      !read_int(text, 14, 2, t.minute))
    return std::nullopt;
  std::size_t pos = 16;
  if (pos < text.size()) {
    if (text[pos] != ':' || !read_int(text, pos + 1, 2, t.second)) return std::nullopt;
    pos += 3;
    if (pos < text.size()) {
      if (text[pos] != '.' || pos + 1 == text.size()) return std::nullopt;
      for (std::size_t i = pos + 1; i < text.size(); ++i)
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
  }
  using namespace std::chrono;
  const year_month_day ymd{year{t.year}, month{static_cast<unsigned>(t.month)},
                           day{static_cast<unsigned>(t.day)}};
  if (!ymd.ok() || t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

std::string hours_ago_iso(std::int64_t hours) {
  return to_iso(add_seconds(now_local(), -hours * 3600));
}

}  // namespace kestrune
