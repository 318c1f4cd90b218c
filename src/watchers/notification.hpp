#pragma once

#include <vector>

#include "watchers/base.hpp"

namespace kestrune {

// A placeholder for reading WeChat's banners directly; every poll fails with
// NotImplementedError and the next step to take.
class NotificationWatcher : public Watcher {
 public:
  using Watcher::Watcher;

  std::vector<MessageEvent> poll() override;
};

}  // namespace kestrune
