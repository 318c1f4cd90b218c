#include "watch_stages.hpp"

#include <utility>

#include "pipeline.hpp"

namespace kestrune {
namespace {

class ReconcileStage : public WatchStage {
 public:
  void run(WatchPass& pass) override {
    for (MessageEvent& event : pass.watcher.reconcile()) {
      pass.handed_out.push_back(event);
      pass.events.push_back(std::move(event));
    }
  }
};

class FilterStage : public WatchStage {
 public:
  void run(WatchPass& pass) override {
    pass.events = filter_allowed_events(pass.config, pass.events);
  }
};

// What the two voice stages share: the probe answers and the time-outs.
class VoiceStageBase : public WatchStage {
 public:
  VoiceStageBase(SharedProbeMemory probes, VoiceTimeouts timeouts)
      : probes_(std::move(probes)), timeouts_(timeouts) {}

 protected:
  VoicePassOptions options(const WatchPass& pass) const {
    return {.timeouts = timeouts_, .probe_memory = probes_.get(), .stop = pass.stop};
  }

 private:
  SharedProbeMemory probes_;
  VoiceTimeouts timeouts_;
};

class VoiceStage : public VoiceStageBase {
 public:
  using VoiceStageBase::VoiceStageBase;
  void run(WatchPass& pass) override {
    pass.events = enrich_events_with_voice(pass.config, std::move(pass.events), options(pass));
  }
};

class StoreStage : public WatchStage {
 public:
  void run(WatchPass& pass) override {
    pass.report.inserted += pass.store.insert_events(pass.events);
  }
};

class VoiceRetryStage : public VoiceStageBase {
 public:
  using VoiceStageBase::VoiceStageBase;
  void run(WatchPass& pass) override {
    pass.report.voice_updated += sync_voice_for_store(pass.config, pass.store, VOICE_SYNC_HOURS,
                                                      VOICE_SYNC_LIMIT, options(pass));
  }
};

}  // namespace

std::unique_ptr<WatchStage> reconcile_stage() { return std::make_unique<ReconcileStage>(); }

std::unique_ptr<WatchStage> filter_stage() { return std::make_unique<FilterStage>(); }

std::unique_ptr<WatchStage> voice_stage(SharedProbeMemory probes, VoiceTimeouts timeouts) {
  return std::make_unique<VoiceStage>(std::move(probes), timeouts);
}

std::unique_ptr<WatchStage> store_stage() { return std::make_unique<StoreStage>(); }

std::unique_ptr<WatchStage> voice_retry_stage(SharedProbeMemory probes, VoiceTimeouts timeouts) {
  return std::make_unique<VoiceRetryStage>(std::move(probes), timeouts);
}

WatchStages poll_and_store_stages(SharedProbeMemory probes) {
  WatchStages stages;
  stages.push_back(reconcile_stage());
  stages.push_back(filter_stage());
  stages.push_back(voice_stage(std::move(probes)));
  stages.push_back(store_stage());
  return stages;
}

WatchStages watch_command_stages() {
  auto probes = std::make_shared<AudioProbeMemory>();
  WatchStages stages = poll_and_store_stages(probes);
  stages.push_back(voice_retry_stage(std::move(probes)));
  return stages;
}

int _poll_and_store_events(const BridgeConfig& config, const EventStore& store, Watcher& watcher) {
  WatchPassReport report;
  WatchPass pass{config, store, watcher, watcher.poll(), report};
  for (const auto& stage : poll_and_store_stages()) stage->run(pass);
  return report.inserted;
}

}  // namespace kestrune
