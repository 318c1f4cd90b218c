#pragma once

#include <vector>

#include "models.hpp"

namespace kestrune {

// One way of seeing new WeChat messages. `config` may be replaced between two polls;
// the next poll then works with the new settings.
class Watcher {
 public:
  explicit Watcher(BridgeConfig config) : config(std::move(config)) {}
  virtual ~Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // New messages since the last poll; a message may come again, the store keeps one row.
  virtual std::vector<MessageEvent> poll() = 0;

  BridgeConfig config;
};

}  // namespace kestrune
