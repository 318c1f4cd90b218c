#include "store.hpp"

namespace kestrune {

EventStore::EventStore(std::filesystem::path db_path) : db_path_(std::move(db_path)) {}

void EventStore::ensure_schema() const {}
int EventStore::insert_events(std::span<const MessageEvent>) const { return 0; }
std::vector<EventRow> EventStore::recent_events(std::int64_t, std::int64_t) const { return {}; }
std::vector<DetailedEventRow> EventStore::recent_events_detailed(std::int64_t, std::int64_t) const {
  return {};
}
std::map<std::string, std::string> EventStore::latest_preview_by_session() const { return {}; }
std::vector<SessionCount> EventStore::session_counts(std::int64_t) const { return {}; }
std::string EventStore::render_digest(std::int64_t) const { return {}; }
int EventStore::insert_chat_snapshots(std::span<const ChatSnapshotRow>) const { return 0; }
std::vector<SnapshotSummary> EventStore::recent_snapshots(std::int64_t) const { return {}; }
std::int64_t EventStore::total_event_count(const std::optional<std::string>&) const { return 0; }
std::vector<StoredEventRow> EventStore::recent_voice_candidates(std::int64_t, std::int64_t) const {
  return {};
}
std::vector<StoredEventRow> EventStore::pending_voice_events(std::int64_t) const { return {}; }
void EventStore::update_voice_event(std::int64_t, const MessageEvent&) const {}

}  // namespace kestrune
