#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "models.hpp"

// The SQLite event store of message events and chat snapshots.
namespace kestrune {

class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// (session_name, sender_name, sent_at, display content): the input of analysis and chat.
struct EventRow {
  std::string session_name;
  std::string sender_name;
  std::string sent_at;
  std::string display_content;

  bool operator==(const EventRow&) const = default;
};

struct DetailedEventRow {
  std::int64_t id = 0;
  std::string session_name;
  std::string session_kind;
  std::string sender_name;
  std::string sent_at;
  std::string display_content;
  std::string source;
  std::string content;
  std::string content_type;
  std::string media_path;
  std::string transcript;
  std::string transcript_path;
  std::string transcript_status;
  std::string transcript_error;

  bool operator==(const DetailedEventRow&) const = default;
};

// Every column of message_events but created_at, as the voice queries return them.
struct StoredEventRow {
  std::int64_t id = 0;
  std::string session_name;
  std::string session_kind;
  std::string sender_name;
  std::string sent_at;
  std::string content;
  std::string source;
  std::optional<std::string> external_id;
  std::string content_type;
  std::string media_path;
  std::string transcript;
  std::string transcript_path;
  std::string transcript_status;
  std::string transcript_error;
  std::string transcript_source;

  bool operator==(const StoredEventRow&) const = default;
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
  std::vector<DetailedEventRow> recent_events_detailed(std::int64_t hours = 24,
                                                       std::int64_t limit = 100) const;
  std::map<std::string, std::string> latest_preview_by_session() const;
  std::vector<SessionCount> session_counts(std::int64_t hours = 24) const;
  std::string render_digest(std::int64_t hours = 24) const;
  int insert_chat_snapshots(std::span<const ChatSnapshotRow> rows) const;
  std::vector<SnapshotSummary> recent_snapshots(std::int64_t limit = 20) const;
  std::int64_t total_event_count(const std::optional<std::string>& source = std::nullopt) const;
  std::vector<StoredEventRow> recent_voice_candidates(std::int64_t hours = 72,
                                                      std::int64_t limit = 120) const;
  std::vector<StoredEventRow> pending_voice_events(std::int64_t limit = 40) const;
  void update_voice_event(std::int64_t event_id, const MessageEvent& event) const;

 private:
  std::filesystem::path db_path_;
};

}  // namespace kestrune
