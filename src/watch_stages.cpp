#include "watch_stages.hpp"

#include <utility>

#include "pipeline.hpp"

namespace kestrune {
namespace {

class FilterStage : public WatchStage {
 public:
  void run(WatchPass& pass) override {
    pass.events = filter_allowed_events(pass.config, pass.events);
  }
};

class VoiceStage : public WatchStage {
 public:
  explicit VoiceStage(VoiceTimeouts timeouts) : timeouts_(timeouts) {}
  void run(WatchPass& pass) override {
    pass.events = enrich_events_with_voice(pass.config, std::move(pass.events), timeouts_);
  }

 private:
  VoiceTimeouts timeouts_;
};

class StoreStage : public WatchStage {
 public:
  void run(WatchPass& pass) override {
    pass.report.inserted += pass.store.insert_events(pass.events);
  }
};

class VoiceRetryStage : public WatchStage {
 public:
  explicit VoiceRetryStage(VoiceTimeouts timeouts) : timeouts_(timeouts) {}
  void run(WatchPass& pass) override {
    pass.report.voice_updated += sync_voice_for_store(pass.config, pass.store, VOICE_SYNC_HOURS,
                                                      VOICE_SYNC_LIMIT, timeouts_);
  }

 private:
  VoiceTimeouts timeouts_;
};

}  // namespace

std::unique_ptr<WatchStage> filter_stage() { return std::make_unique<FilterStage>(); }

std::unique_ptr<WatchStage> voice_stage(VoiceTimeouts timeouts) {
  return std::make_unique<VoiceStage>(timeouts);
}

std::unique_ptr<WatchStage> store_stage() { return std::make_unique<StoreStage>(); }

std::unique_ptr<WatchStage> voice_retry_stage(VoiceTimeouts timeouts) {
  return std::make_unique<VoiceRetryStage>(timeouts);
}

WatchStages poll_and_store_stages() {
  WatchStages stages;
  stages.push_back(filter_stage());
  stages.push_back(voice_stage());
  stages.push_back(store_stage());
  return stages;
}

WatchStages watch_command_stages() {
  WatchStages stages = poll_and_store_stages();
  stages.push_back(voice_retry_stage());
  return stages;
}

int _poll_and_store_events(const BridgeConfig& config, const EventStore& store, Watcher& watcher) {
  WatchPassReport report;
  WatchPass pass{config, store, watcher.poll(), report};
  for (const auto& stage : poll_and_store_stages()) stage->run(pass);
  return report.inserted;
}

}  // namespace kestrune
