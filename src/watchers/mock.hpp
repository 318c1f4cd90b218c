#pragma once

#include <vector>

#include "watchers/base.hpp"

namespace kestrune {

// Two sample messages for the first enabled allowlist name, once in the watcher's life:
// for trying the pipeline out without WeChat.
class MockWatcher : public Watcher {
 public:
  using Watcher::Watcher;

  std::vector<MessageEvent> poll() override;

 private:
  bool emitted_ = false;
};

}  // namespace kestrune
