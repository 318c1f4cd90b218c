#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "errors.hpp"
#include "models.hpp"

// The SQLite event store of message events and chat snapshots.
namespace kestrune {

class StoreError : public UserError {
 public:
  explicit StoreError(const std::string& message, bool busy = false)
      : UserError(message), busy_(busy) {}
  // Another connection held the store past the busy wait: a later attempt may succeed.
  bool busy() const { return busy_; }

 private:
  bool busy_;
};

// (session_name, sender_name, sent_at, display content): the input of analysis and chat.
struct EventRow {
  std::string session_name;
  std::string sender_name;
  std::string sent_at;
  std::string display_content;

  bool operator==(const EventRow&) const = default;
};

// One stored row of message_events: its id and every column but created_at. sent_at stays the
// stored text, as listings show it; event.sent_at holds it as a date-time when it reads as one
// (another writer may have left it unreadable; see sent_at_readable).
struct StoredEvent {
  std::int64_t id = 0;
  std::string sent_at;
  MessageEvent event;

  bool sent_at_readable() const;
  bool operator==(const StoredEvent&) const = default;
};

struct SessionCount {
  std::string session_name;
  std::int64_t count = 0;
  std::string latest_sent_at;

  bool operator==(const SessionCount&) const = default;
};

struct ChatSnapshotRow {
  std::string session_name;
  std::string session_kind;
  std::string captured_at;
  std::string body;
  std::string source;
  std::string image_path;
  std::string text_path;
};

struct SnapshotSummary {
  std::string session_name;
  std::string captured_at;
  std::string source;
  std::string text_path;

  bool operator==(const SnapshotSummary&) const = default;
};

// The digest text of session_counts(hours) rows: a header line and one line per session.
std::string format_digest(std::int64_t hours, const std::vector<SessionCount>& rows);

// Holds only the database path; every operation opens, uses and closes its own
// connection inside one transaction. Constructing it creates the database's folder.
class EventStore {
 public:
  explicit EventStore(std::filesystem::path db_path);

  const std::filesystem::path& db_path() const { return db_path_; }

  void ensure_schema() const;
  // Rows actually added; duplicates under the store's unique key are skipped.
  int insert_events(std::span<const MessageEvent> events) const;
  std::vector<EventRow> recent_events(std::int64_t hours = 24, std::int64_t limit = 100) const;
  // The same selection as recent_events with every column; display content is
  // event.display_content().
  std::vector<StoredEvent> recent_events_detailed(std::int64_t hours = 24,
                                                  std::int64_t limit = 100) const;
  std::map<std::string, std::string> latest_preview_by_session() const;
  std::vector<SessionCount> session_counts(std::int64_t hours = 24) const;
  std::string render_digest(std::int64_t hours = 24) const;
  int insert_chat_snapshots(std::span<const ChatSnapshotRow> rows) const;
  std::vector<SnapshotSummary> recent_snapshots(std::int64_t limit = 20) const;
  std::int64_t total_event_count(const std::optional<std::string>& source = std::nullopt) const;
  std::vector<StoredEvent> recent_voice_candidates(std::int64_t hours = VOICE_SYNC_HOURS,
                                                   std::int64_t limit = VOICE_SYNC_LIMIT) const;
  // Voice rows whose transcription still needs work (status none, pending_audio, audio_found
  // or transcribe_failed), newest first.
  std::vector<StoredEvent> pending_voice_events(std::int64_t limit = 40) const;
  void update_voice_event(std::int64_t event_id, const MessageEvent& event) const;

 private:
  std::vector<StoredEvent> stored_events_since(std::int64_t hours, std::int64_t limit) const;

  std::filesystem::path db_path_;
};

}  // namespace kestrune
