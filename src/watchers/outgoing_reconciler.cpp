#include "watchers/outgoing_reconciler.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <set>

#include "files.hpp"
#include "local_time.hpp"
#include "sidebar_ocr.hpp"
#include "text.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kOwnPrefixes[] = {"我:", "我："};

// The allowlisted chats the sidebar shows now, top first. The scan is best effort: without
// Screen Recording, with WeChat hidden or OCR failing there is nothing to compare, and the
// incoming notifications of the same pass must still be stored.
std::optional<std::vector<SidebarSessionPreview>> read_sidebar(const BridgeConfig& config) {
  try {
    return extract_sidebar_previews(config, capture_sidebar_state(config).lines);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

MessageEvent outgoing_event(const AllowlistEntry& entry, const std::string& preview,
                            double scan_time) {
  const auto scan_second = static_cast<std::int64_t>(std::trunc(scan_time));
  return MessageEvent{
      .session_name = entry.name,
      .session_kind = entry.kind,
      .sender_name = std::string(OutgoingReconciler::OWN_SENDER),
      .sent_at = local_from_unix(scan_second),
      .content = preview,
      .source = std::string(OutgoingReconciler::SOURCE),
      .external_id = "outgoing:" + entry.name + ":" + std::to_string(scan_second) + ":" + preview};
}

}  // namespace

std::string _normalize_own_preview(std::string_view preview) {
  std::string normalized = text::trim(preview);
  for (std::string_view prefix : kOwnPrefixes)
    if (normalized.starts_with(prefix)) return text::trim(normalized.substr(prefix.size()));
  return normalized;
}

OutgoingReconciler::OutgoingReconciler(std::filesystem::path state_file, SidebarPreviewState state,
                                       UnixClock clock, std::ostream& diagnostics)
    : state_file_(std::move(state_file)),
      state_(std::move(state)),
      clock_(std::move(clock)),
      diagnostics_(diagnostics) {}

void OutgoingReconciler::remember_incoming(const std::string& title, const std::string& content,
                                           double polled_at) {
  incoming_[title] = {content, polled_at};
}

std::vector<MessageEvent> OutgoingReconciler::reconcile(const BridgeConfig& config) {
  if (!config.outgoing_reconcile_enabled) return {};
  const double now = clock_();
  const double interval =
      static_cast<double>(std::max<std::int64_t>(1, config.outgoing_reconcile_seconds));
  if (now - last_scan_ < interval) return {};
  // Set before the capture, so that a failed scan also waits a full interval.
  last_scan_ = now;
  const std::optional<std::vector<SidebarSessionPreview>> rows = read_sidebar(config);
  if (!rows) return {};

  // Each preview is compared with the state as it was before this scan; what the scan saw
  // joins the state only afterwards.
  SidebarPreviewState seen;
  std::vector<MessageEvent> events;
  std::set<std::string> made;
  for (const SidebarSessionPreview& row : *rows) {
    if (!row.entry.allows_send()) continue;
    const std::string preview = _normalize_own_preview(row.preview);
    if (preview.empty()) continue;
    seen.set(row.entry.name, preview);
    const std::optional<std::string> saved = state_.find(row.entry.name);
    // A chat seen for the first time is only remembered.
    if (!saved || *saved == preview) continue;
    if (explained_by_incoming(row.entry.name, preview, now)) continue;
    MessageEvent event = outgoing_event(row.entry, preview, now);
    if (made.insert(*event.external_id).second) events.push_back(std::move(event));
  }
  state_.merge(seen);
  save_state();
  forget_incoming_before(now - MEMORY_RETENTION_SECONDS);
  return events;
}

bool OutgoingReconciler::explained_by_incoming(const std::string& chat, const std::string& preview,
                                               double now) const {
  const auto it = incoming_.find(chat);
  if (it == incoming_.end()) return false;
  const auto& [content, polled_at] = it->second;
  return now - polled_at <= INCOMING_MATCH_SECONDS && text::trim(content) == preview;
}

void OutgoingReconciler::save_state() {
  try {
    state_.save(state_file_);
  } catch (const FileError& error) {
    // The state in memory is current, so this run goes on comparing correctly; only a restart
    // would compare with the older file. Failing the pass instead would lose the incoming
    // notifications it already took from the reader.
    diagnostics_ << "Cannot save the sidebar preview state: " << error.what() << std::endl;
  }
}

void OutgoingReconciler::forget_incoming_before(double time) {
  std::erase_if(incoming_, [time](const auto& item) { return item.second.second < time; });
}

}  // namespace kestrune
