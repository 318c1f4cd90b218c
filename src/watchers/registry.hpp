#pragma once

#include <memory>
#include <string_view>

#include "errors.hpp"
#include "models.hpp"
#include "watchers/base.hpp"

namespace kestrune {

// The configured source cannot run here: unknown, or bound to another platform.
// No command expects it, so it ends the run with its text on the error stream.
class WatcherSourceError : public UserError {
 public:
  using UserError::UserError;
};

// A new watcher for config.source, compared exactly (no trimming, no case folding).
std::unique_ptr<Watcher> build_watcher(const BridgeConfig& config);
// The same on a given platform name.
std::unique_ptr<Watcher> build_watcher(const BridgeConfig& config, std::string_view platform);

}  // namespace kestrune
