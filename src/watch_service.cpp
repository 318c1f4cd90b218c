#include "watch_service.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "store.hpp"
#include "watchers/registry.hpp"

namespace kestrune {

void WatchSink::watcher_started(const BridgeConfig&) {}
void WatchSink::pass_finished(const WatchPassReport&) {}
void WatchSink::pass_failed(const std::exception&) {}
void WatchSink::stopped() {}

WatchService::WatchService(ConfigSnapshot config, WatchStages stages, WatchSink& sink,
                           WatchServiceOptions options)
    : stages_(std::move(stages)),
      sink_(sink),
      options_(std::move(options)),
      config_(std::move(config)) {
  if (!options_.make_watcher)
    options_.make_watcher = [](const ConfigSnapshot& c) { return build_watcher(*c); };
}

void WatchService::replace_config(ConfigSnapshot config) {
  const std::lock_guard lock(config_mutex_);
  config_ = std::move(config);
}

ConfigSnapshot WatchService::config() const {
  const std::lock_guard lock(config_mutex_);
  return config_;
}

WatchPassReport WatchService::run_pass(const StopToken* stop) {
  if (options_.reload) replace_config(options_.reload());
  const ConfigSnapshot config = this->config();
  if (!config) throw std::logic_error("the watch service has no configuration to run with");
  if (!watcher_ || config->source != watcher_source_) {
    // A failed build keeps no watcher, so the next pass tries again.
    watcher_.reset();
    watcher_ = options_.make_watcher(config);
    watcher_source_ = config->source;
    sink_.watcher_started(*config);
  } else {
    watcher_->replace_config(config);
  }
  const EventStore store(config->db_path);
  // A batch whose pass met a busy store comes first; the store skips what it already holds.
  std::vector<MessageEvent> polled = std::exchange(held_back_, {});
  for (MessageEvent& event : watcher_->poll()) polled.push_back(std::move(event));
  WatchPassReport report;
  WatchPass pass{*config, store, *watcher_, polled, report, stop, std::move(polled)};
  try {
    for (const auto& stage : stages_) stage->run(pass);
  } catch (const StoreError& error) {
    if (error.busy()) held_back_ = std::move(pass.handed_out);
    throw;
  }
  return report;
}

std::chrono::milliseconds WatchService::pause() const {
  const ConfigSnapshot config = this->config();
  if (!config)
    return std::max<std::chrono::milliseconds>(options_.pause_without_config,
                                               options_.minimum_pause);
  // One beyond a year would only overflow the clock arithmetic.
  const std::int64_t seconds = std::clamp<std::int64_t>(config->poll_seconds, 0, 31'622'400);
  return std::max<std::chrono::milliseconds>(std::chrono::seconds(seconds), options_.minimum_pause);
}

void WatchService::run(const StopToken& stop) {
  while (true) {
    try {
      sink_.pass_finished(run_pass(&stop));
    } catch (const StoreError& error) {
      // Another process holding the store's lock is no reason to stop capturing.
      if (!error.busy() && options_.errors == WatchErrors::propagate) throw;
      sink_.pass_failed(error);
    } catch (const std::exception& error) {
      if (options_.errors == WatchErrors::propagate) throw;
      sink_.pass_failed(error);
    }
    if (stop.wait_for(pause())) {
      sink_.stopped();
      return;
    }
  }
}

}  // namespace kestrune
