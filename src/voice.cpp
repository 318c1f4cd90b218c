#include "voice.hpp"

namespace kestrune {

std::vector<MessageEvent> enrich_events_with_voice(const BridgeConfig&,
                                                   std::vector<MessageEvent> events) {
  return events;
}

int sync_voice_for_store(const BridgeConfig&, const EventStore&, std::int64_t, std::int64_t) {
  return 0;
}

}  // namespace kestrune
