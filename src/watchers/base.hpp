#pragma once

#include <stdexcept>
#include <vector>

#include "models.hpp"

namespace kestrune {

// A source that exists by name but cannot deliver messages yet. Nothing catches it: the
// user has to pick another source.
class NotImplementedError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

// One way of seeing new WeChat messages. `config` may be replaced between two polls;
// the next poll then works with the new settings.
class Watcher {
 public:
  explicit Watcher(BridgeConfig config) : config(std::move(config)) {}
  virtual ~Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // New messages since the last poll; a message may come again, the store keeps one row.
  // Fails with the error type of the platform layer the source uses.
  virtual std::vector<MessageEvent> poll() = 0;

  BridgeConfig config;
};

}  // namespace kestrune
