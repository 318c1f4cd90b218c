#pragma once

#include <cstddef>
#include <deque>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

// The desktop launcher's diagnostic lines: the newest few hundred kept in memory, and each one
// also written to a stream (standard error), so a user who starts the launcher from a terminal
// sees why nothing arrives.
namespace kestrune {

inline constexpr std::size_t DESKTOP_LOG_LINES = 500;

class DesktopLog {
 public:
  // echo (nullable) must outlive the log.
  explicit DesktopLog(std::ostream* echo, std::size_t capacity = DESKTOP_LOG_LINES);

  // Safe from any thread; lines keep the order of the calls.
  void append(std::string line);
  // The kept lines, oldest first.
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::ostream* echo_;
  std::size_t capacity_;
  std::deque<std::string> lines_;
};

}  // namespace kestrune
