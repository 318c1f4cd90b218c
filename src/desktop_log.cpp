#include "desktop_log.hpp"

#include <ostream>

namespace kestrune {

DesktopLog::DesktopLog(std::ostream* echo, std::size_t capacity)
    : echo_(echo), capacity_(capacity) {}

void DesktopLog::append(std::string line) {
  const std::lock_guard lock(mutex_);
  // Flushed, so the line is there when it happens even if standard error is a pipe.
  if (echo_ != nullptr) *echo_ << line << std::endl;
  lines_.push_back(std::move(line));
  while (lines_.size() > capacity_) lines_.pop_front();
}

std::vector<std::string> DesktopLog::lines() const {
  const std::lock_guard lock(mutex_);
  return {lines_.begin(), lines_.end()};
}

}  // namespace kestrune
