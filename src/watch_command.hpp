#pragma once

#include <iosfwd>

#include "models.hpp"
#include "watch_service.hpp"

// The `watch` command: the watch service with the console's lines.
namespace kestrune {

enum class WatchMode { once, until_stopped };

// The lines `watch` prints until stopped: the banner when its watcher starts, each pass's
// non-zero counts (flushed, so a service manager's log shows the pass when it happens), and
// "Stopped." after a line feed.
class ConsoleWatchSink : public WatchSink {
 public:
  explicit ConsoleWatchSink(std::ostream& out) : out_(out) {}

  void watcher_started(const BridgeConfig& config) override;
  void pass_finished(const WatchPassReport& report) override;
  void pass_failed(const std::exception& error) override;
  void stopped() override;

 private:
  std::ostream& out_;
};

// The watch command after the common start-up. Each pass polls, filters, runs the voice stage,
// stores, then retries pending voice rows. Until stopped, SIGINT or SIGTERM ends it after the
// current pass with "Stopped." and status 0; --once prints the pass's counts. Errors propagate:
// the command line prints them by its rules. make_watcher empty: the registry's build_watcher.
int run_watch_command(const BridgeConfig& config, WatchMode mode, std::ostream& out,
                      WatcherFactory make_watcher = {});

}  // namespace kestrune
