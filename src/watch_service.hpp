#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "models.hpp"
#include "stop_token.hpp"
#include "watch_stages.hpp"
#include "watchers/base.hpp"

// The watch loop as a service: one owner for the watcher, the configuration, the stages of a
// pass and the pause between passes. The command line runs it on its own thread; the desktop
// launcher runs it on a thread of its own.
namespace kestrune {

// Where the service says what happens. Every call comes from the thread that runs the service.
class WatchSink {
 public:
  virtual ~WatchSink() = default;

  // A watcher was built for config: before the first poll, and again when a replaced
  // configuration names another source.
  virtual void watcher_started(const BridgeConfig& config);
  virtual void pass_finished(const WatchPassReport& report);
  // A pass failed and the service goes on after the pause (WatchErrors::report_and_continue, or
  // a busy store).
  virtual void pass_failed(const std::exception& error);
  // A stop request ended run().
  virtual void stopped();
};

// What a failed pass does to run().
enum class WatchErrors {
  propagate,            // the error leaves run(); the command line prints it. A busy store is
                        // still only reported, and the next pass follows the pause.
  report_and_continue,  // the sink hears of it and the next pass follows the pause
};

// Builds the watcher for a configuration; throws when the source cannot run here.
using WatcherFactory = std::function<std::unique_ptr<Watcher>(const ConfigSnapshot&)>;

struct WatchServiceOptions {
  WatchErrors errors = WatchErrors::propagate;
  // The pause between passes is poll_seconds (below 0 counts as 0), but at least this.
  std::chrono::seconds minimum_pause{0};
  // The pause while the service has no configuration yet (it was built without one and no
  // reload has succeeded), but at least minimum_pause.
  std::chrono::seconds pause_without_config{0};
  // Called at the start of every pass; what it returns replaces the configuration. An error it
  // throws fails the pass, and the last configuration stays.
  std::function<ConfigSnapshot()> reload;
  // Empty: build_watcher of the registry.
  WatcherFactory make_watcher;
};

class WatchService {
 public:
  // sink must outlive the service. config may be empty when options.reload gives the first.
  WatchService(ConfigSnapshot config, WatchStages stages, WatchSink& sink,
               WatchServiceOptions options = {});
  WatchService(const WatchService&) = delete;
  WatchService& operator=(const WatchService&) = delete;

  // Safe from any thread: the next pass uses the new configuration, and a pass already
  // running keeps the one it started with.
  void replace_config(ConfigSnapshot config);
  ConfigSnapshot config() const;

  // One pass: reload, build the watcher when needed, poll, run the stages. Errors propagate.
  // A stop request ends the voice stages' work before their next tool run; the pass, and its
  // store write, still finish.
  WatchPassReport run_pass(const StopToken* stop = nullptr);
  // Passes until stop is requested, pausing between them; the current pass always finishes
  // (its voice work ends before the next tool run).
  // Returns after telling the sink it stopped.
  void run(const StopToken& stop);

 private:
  std::chrono::milliseconds pause() const;

  WatchStages stages_;
  WatchSink& sink_;
  WatchServiceOptions options_;
  mutable std::mutex config_mutex_;
  ConfigSnapshot config_;
  std::unique_ptr<Watcher> watcher_;
  std::string watcher_source_;
  // The polled batch of a pass that met a busy store, for the next pass.
  std::vector<MessageEvent> held_back_;
};

}  // namespace kestrune
