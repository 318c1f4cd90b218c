#include "watchers/notification_db.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <iostream>
#include <utility>

#include "files.hpp"
#include "store.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// The folder of the event store's database file, where this watcher keeps its state.
fs::path runtime_dir(const BridgeConfig& config) {
  return absolute_user_path(config.db_path).parent_path();
}

LocalDateTime local_second(double unix_time) {
  return local_from_unix(static_cast<std::int64_t>(std::floor(unix_time)));
}

}  // namespace

NotificationDBEventWatcher::NotificationDBEventWatcher(BridgeConfig config, UnixClock clock,
                                                       std::ostream& diagnostics)
    : Watcher(std::move(config)),
      clock_(std::move(clock)),
      diagnostics_(diagnostics),
      reader_((runtime_dir(this->config()) / READER_STATE_FILE).string()),
      reconciler_(
          runtime_dir(this->config()) / SidebarPreviewState::FILE_NAME,
          SidebarPreviewState::load(runtime_dir(this->config()) / SidebarPreviewState::FILE_NAME),
          clock_, diagnostics) {
  const EventStore store(this->config().db_path);
  store.ensure_schema();
  repair_first_run(store);
  if (reconciler_.state().empty()) reconciler_.seed(store.latest_preview_by_session());
}

void NotificationDBEventWatcher::repair_first_run(const EventStore& store) const {
  try {
    if (store.total_event_count(std::string(SOURCE)) > 0) return;
    const NotificationDBConnection db = reader_._connect();
    const std::int64_t app_id = NotificationDBWatcher::_resolve_wechat_app_id(db);
    const std::int64_t newest = NotificationDBWatcher::_latest_rec_id(db, app_id);
    reader_._save_last_rec_id(
        std::max<std::int64_t>(0, newest - NotificationDBWatcher::INITIAL_BACKFILL_COUNT));
  } catch (const std::exception&) {
    // Nothing to repair from (no database yet, WeChat never notified, no access): the
    // reader then starts from its own state, and its first poll reports what is wrong.
  }
}

std::vector<MessageEvent> NotificationDBEventWatcher::poll() {
  const auto report_unreadable = [this](std::int64_t, const NotificationDBError& error) {
    // The reader's number moves past the record, so this is said once and later messages
    // still arrive; the `notifications` listing keeps showing the error.
    diagnostics_ << "Skipped unreadable notification: " << error.what() << std::endl;
  };
  const std::vector<NotificationMessage> messages = reader_.poll_new_messages(report_unreadable);
  const double polled_at = clock_();
  std::vector<MessageEvent> events;
  events.reserve(messages.size());
  for (const NotificationMessage& message : messages) {
    reconciler_.remember_incoming(message.title, message.content, polled_at);
    events.push_back(incoming_event(message, polled_at));
  }
  return events;
}

std::vector<MessageEvent> NotificationDBEventWatcher::reconcile() {
  return reconciler_.reconcile(config());
}

MessageEvent NotificationDBEventWatcher::incoming_event(const NotificationMessage& message,
                                                        double polled_at) const {
  std::optional<LocalDateTime> sent_at;
  if (message.delivered_at) sent_at = parse_iso(*message.delivered_at);
  return MessageEvent{.session_name = message.title,
                      .session_kind = message.kind,
                      .sender_name = message.sender_name,
                      .sent_at = sent_at.value_or(local_second(polled_at)),
                      .content = message.content,
                      .source = std::string(SOURCE),
                      .external_id = "notif-" + std::to_string(message.rec_id)};
}

}  // namespace kestrune
