#include "stop_token.hpp"

#include <algorithm>

namespace kestrune {

void StopFlag::request_stop() {
  {
    const std::lock_guard lock(mutex_);
    requested_ = true;
  }
  changed_.notify_all();
}

bool StopFlag::stop_requested() const {
  const std::lock_guard lock(mutex_);
  return requested_;
}

bool StopFlag::wait_for(std::chrono::milliseconds timeout) const {
  // Beyond a year nobody is waiting any more, and the clock arithmetic stays in range.
  const auto capped = std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 366));
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, capped, [this] { return requested_; });
}

}  // namespace kestrune
