#pragma once

#include <filesystem>
#include <iostream>
#include <string_view>
#include <vector>

// The reader's header has this file's name one folder up; a plain "notification_db.hpp" would
// find this file first.
#include "../notification_db.hpp"
#include "local_time.hpp"
#include "watchers/base.hpp"
#include "watchers/outgoing_reconciler.hpp"

namespace kestrune {

class EventStore;

// Source "notification-db", the one recommended on macOS: WeChat's notifications from the
// notification-centre database as incoming messages, and the user's own replies from changes
// of the sidebar previews. Its state files lie beside the event store.
class NotificationDBEventWatcher : public Watcher {
 public:
  static constexpr std::string_view SOURCE = "notification-db";
  static constexpr const char* READER_STATE_FILE = "notification_state.json";

  // Start-up, in this order: the reader on its state file, the saved sidebar previews, the
  // event store's schema; then, while the store holds no notification event, the reader is set
  // to WeChat's newest record minus INITIAL_BACKFILL_COUNT (any failure there is ignored); and
  // with no saved previews, the store's newest text per chat stands in for them.
  // Lines about records passed over go to diagnostics. Throws StoreError.
  explicit NotificationDBEventWatcher(BridgeConfig config, UnixClock clock = now_unix,
                                      std::ostream& diagnostics = std::cerr);

  // One event per notification since the last poll, in record order. Throws NotificationDBError
  // (database missing or unreadable, WeChat not found). A record whose payload does not
  // decode is reported on diagnostics once, with its number and the reason, and passed over.
  std::vector<MessageEvent> poll() override;

  // The user's own messages seen in the sidebar since the last scan (OutgoingReconciler).
  std::vector<MessageEvent> reconcile() override;

 private:
  void repair_first_run(const EventStore& store) const;
  MessageEvent incoming_event(const NotificationMessage& message, double polled_at) const;

  UnixClock clock_;
  std::ostream& diagnostics_;
  NotificationDBWatcher reader_;
  OutgoingReconciler reconciler_;
};

}  // namespace kestrune
