#pragma once

#include <memory>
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

// A loaded configuration that nobody changes: a new one replaces it as a whole, so a pass
// that holds one keeps a consistent view while another thread loads the next.
using ConfigSnapshot = std::shared_ptr<const BridgeConfig>;

inline ConfigSnapshot make_snapshot(BridgeConfig config) {
  return std::make_shared<const BridgeConfig>(std::move(config));
}

// One way of seeing new WeChat messages. Polled from one thread at a time; the watch service
// hands it a replaced configuration between two polls.
class Watcher {
 public:
  explicit Watcher(BridgeConfig config) : config_(make_snapshot(std::move(config))) {}
  explicit Watcher(ConfigSnapshot config) : config_(std::move(config)) {}
  virtual ~Watcher() = default;
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // New messages since the last poll; a message may come again, the store keeps one row.
  // Fails with the error type of the platform layer the source uses.
  virtual std::vector<MessageEvent> poll() = 0;

  const BridgeConfig& config() const { return *config_; }
  // The next poll works with these settings. Only between two polls, on the polling thread.
  void replace_config(ConfigSnapshot config) { config_ = std::move(config); }

 private:
  ConfigSnapshot config_;
};

}  // namespace kestrune
