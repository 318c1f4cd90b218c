#pragma once

#include <functional>
#include <vector>

#include "local_time.hpp"
#include "watchers/base.hpp"

namespace kestrune {

// Source "ocr": reports each allowlisted chat visible in a screenshot of WeChat's sidebar with
// its preview as a message. A preview that stays on screen keeps the time it was first seen.
class OCRWatcher : public Watcher {
 public:
  // clock gives the local time of a poll.
  explicit OCRWatcher(BridgeConfig config, std::function<LocalDateTime()> clock = now_local);

  // Throws ScreenCaptureError (Screen Recording not granted, window or capture failed) or
  // OCRError.
  std::vector<MessageEvent> poll() override;

 private:
  std::function<LocalDateTime()> clock_;
};

}  // namespace kestrune
