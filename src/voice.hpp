#pragma once

#include <cstdint>
#include <vector>

#include "models.hpp"
#include "store.hpp"

// Voice messages: recognising placeholders, finding and transcribing their audio.
namespace kestrune {

// The same events in the same order, voice messages marked and, where possible, transcribed.
std::vector<MessageEvent> enrich_events_with_voice(const BridgeConfig& config,
                                                   std::vector<MessageEvent> events);
// Retries pending voice rows of the store; returns the number of rows updated.
int sync_voice_for_store(const BridgeConfig& config, const EventStore& store,
                         std::int64_t hours = 72, std::int64_t limit = 120);

}  // namespace kestrune
