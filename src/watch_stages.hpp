#pragma once

#include <memory>
#include <vector>

#include "audio_probe_memory.hpp"
#include "models.hpp"
#include "stop_token.hpp"
#include "store.hpp"
#include "voice.hpp"
#include "watchers/base.hpp"

// The stages of one watch pass. The watcher's poll fills the batch; each stage then narrows,
// enriches or extends it, or works on the store, in the order of its list.
namespace kestrune {

// What one pass did; each stage adds its own count.
struct WatchPassReport {
  int inserted = 0;       // new store rows (the store stage)
  int voice_updated = 0;  // stored voice rows updated (the voice retry stage)

  bool operator==(const WatchPassReport&) const = default;
};

// What the stages of one pass share. The configuration stays the same for the whole pass.
struct WatchPass {
  const BridgeConfig& config;
  const EventStore& store;
  Watcher& watcher;                  // polled for this pass
  std::vector<MessageEvent> events;  // the polled batch, as the stages before have left it
  WatchPassReport& report;
  // A stop request for the loop running the pass; the voice stages end before their next tool
  // run when it comes. Null: nobody stops this pass.
  const StopToken* stop = nullptr;
  // Everything the watcher handed out in this pass (the poll, then the reconciliation), as it
  // came. The watcher hands out each message once: a pass that meets a busy store holds this
  // back for the next one.
  std::vector<MessageEvent> handed_out = {};
};

class WatchStage {
 public:
  virtual ~WatchStage() = default;
  // Errors propagate: they end the pass, and the stages after it do not run.
  virtual void run(WatchPass& pass) = 0;
};

using WatchStages = std::vector<std::unique_ptr<WatchStage>>;

// Adds what the watcher's reconcile finds to the batch, after the polled events.
std::unique_ptr<WatchStage> reconcile_stage();
// Keeps the events the allowlist triggers and the notification keywords allow.
std::unique_ptr<WatchStage> filter_stage();
// The probe answers the voice stages of one sequence share, for as long as its stages live.
using SharedProbeMemory = std::shared_ptr<AudioProbeMemory>;

// Marks voice messages in the batch and transcribes what it can (enrich_events_with_voice).
std::unique_ptr<WatchStage> voice_stage(SharedProbeMemory probes, VoiceTimeouts timeouts = {});
// Inserts the batch; report.inserted counts the new rows.
std::unique_ptr<WatchStage> store_stage();
// Retries pending voice rows of the store over the voice sync window; report.voice_updated.
std::unique_ptr<WatchStage> voice_retry_stage(SharedProbeMemory probes,
                                              VoiceTimeouts timeouts = {});

// reconcile, filter, voice, store: the poll-and-store sequence (import-mock).
WatchStages poll_and_store_stages(SharedProbeMemory probes = std::make_shared<AudioProbeMemory>());
// The poll-and-store sequence, then the voice retry: every pass of `watch`.
WatchStages watch_command_stages();

// Polls once and runs the poll-and-store stages; returns the number of new store rows.
int _poll_and_store_events(const BridgeConfig& config, const EventStore& store, Watcher& watcher);

}  // namespace kestrune
