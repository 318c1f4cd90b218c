#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "models.hpp"
#include "watchers/sidebar_preview_state.hpp"

namespace kestrune {

// Seconds since the Unix epoch, with the fraction.
using UnixClock = std::function<double()>;

// Finds the messages the user sent. Notifications only show what others wrote, so the sidebar
// is read now and then, and an allowlisted chat (with the send trigger) whose preview changed
// since the last reading, without an incoming notification of the same text just before,
// is taken as the user's own message.
class OutgoingReconciler {
 public:
  static constexpr double INCOMING_MATCH_SECONDS = 20;
  static constexpr double MEMORY_RETENTION_SECONDS = 60;
  static constexpr std::string_view SOURCE = "sidebar-outgoing";
  static constexpr std::string_view OWN_SENDER = "我";

  // state: the previews saved before, written back to state_file after each scan. Lines about
  // a state file that cannot be written go to diagnostics.
  OutgoingReconciler(std::filesystem::path state_file, SidebarPreviewState state, UnixClock clock,
                     std::ostream& diagnostics);

  // An incoming notification of a chat title, polled at polled_at (Unix seconds); replaces
  // the title's earlier one.
  void remember_incoming(const std::string& title, const std::string& content, double polled_at);
  // Previews that stand in for the saved ones of chats not held yet (the store's newest text
  // per chat, when no state was saved); written with the next scan.
  void seed(const std::map<std::string, std::string>& previews) { state_.seed(previews); }

  // At most once per max(1, outgoing_reconcile_seconds) and only while it is enabled: reads
  // the sidebar and returns one event per changed preview, top of the sidebar first. A failed
  // capture or text recognition gives nothing; the next try waits a full interval.
  std::vector<MessageEvent> reconcile(const BridgeConfig& config);

  const SidebarPreviewState& state() const { return state_; }

 private:
  bool explained_by_incoming(const std::string& chat, const std::string& preview, double now) const;
  void save_state();
  void forget_incoming_before(double time);

  std::filesystem::path state_file_;
  SidebarPreviewState state_;
  UnixClock clock_;
  std::ostream& diagnostics_;
  double last_scan_ = 0;
  // Chat title -> (content, when it was polled).
  std::map<std::string, std::pair<std::string, double>> incoming_;
};

// A preview as the reconciliation compares it: trimmed, and without a leading "我:" or "我："
// (the sidebar's mark of the user's own last message), trimmed again.
std::string _normalize_own_preview(std::string_view preview);

}  // namespace kestrune
