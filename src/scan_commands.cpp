#include "scan_commands.hpp"

#include <ostream>
#include <vector>

namespace kestrune {
namespace {

// Stores the snapshots and reports them: the empty text when there are none, else the
// headline (with the counts inserted) and one line per text file.
void store_and_report(const EventStore& store, const std::vector<ChatSnapshot>& snapshots,
                      const char* when_empty, const char* noun, std::ostream& out) {
  std::vector<ChatSnapshotRow> rows;
  for (const ChatSnapshot& snapshot : snapshots) rows.push_back(snapshot_row(snapshot));
  const int inserted = store.insert_chat_snapshots(rows);
  if (snapshots.empty()) {
    out << when_empty << "\n";
    return;
  }
  out << "Captured " << snapshots.size() << " " << noun << ". Stored " << inserted << " rows.\n";
  for (const ChatSnapshot& snapshot : snapshots)
    out << "- " << snapshot.session_name << ": " << snapshot.text_path.string() << "\n";
}

}  // namespace

ChatSnapshotRow snapshot_row(const ChatSnapshot& snapshot) {
  return ChatSnapshotRow{snapshot.session_name,        snapshot.session_kind,
                         to_iso(snapshot.captured_at), snapshot.body,
                         CHAT_SNAPSHOT_SOURCE,         snapshot.image_path.string(),
                         snapshot.text_path.string()};
}

int run_scan_visible(const BridgeConfig& config, const EventStore& store,
                     const VisibleScanOptions& options, std::ostream& out,
                     const ScanTiming& timing) {
  const std::vector<ChatSnapshot> snapshots =
      scan_visible_allowlisted_chats(config, options.name, options.limit, options.pages, timing);
  store_and_report(store, snapshots, "No visible allowlisted sessions were scanned.",
                   "chat snapshots", out);
  return 0;
}

int run_scan_recent(const BridgeConfig& config, const EventStore& store,
                    const RecentScanOptions& options, std::ostream& out, const ScanTiming& timing) {
  const std::vector<ChatSnapshot> snapshots = scan_recent_allowlisted_chats(
      config, options.sidebar_pages, options.per_page_limit, options.body_pages, timing);
  store_and_report(store, snapshots, "No recent allowlisted sessions were scanned.",
                   "recent chat snapshots", out);
  return 0;
}

}  // namespace kestrune
