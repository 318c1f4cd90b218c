#include "pipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "macos_accessibility.hpp"
#include "macos_capture.hpp"
#include "ocr.hpp"
#include "stop_signal.hpp"
#include "text.hpp"
#include "voice.hpp"

namespace kestrune {
namespace {

constexpr std::string_view kOutgoingSource = "sidebar-outgoing";
constexpr std::string_view kNotificationSource = "notification-db";

std::vector<std::string> trimmed_keywords(const std::vector<std::string>& keywords) {
  std::vector<std::string> result;
  for (const std::string& keyword : keywords) {
    std::string trimmed = text::trim(keyword);
    if (!trimmed.empty()) result.push_back(std::move(trimmed));
  }
  return result;
}

bool occurs_in_any(const std::vector<std::string>& keywords,
                   const std::vector<const std::string*>& haystacks) {
  for (const std::string& keyword : keywords)
    for (const std::string* haystack : haystacks)
      if (haystack->find(keyword) != std::string::npos) return true;
  return false;
}

struct WatchPass {
  int inserted = 0;
  int voice_updated = 0;
  std::optional<std::string> error;  // the text of a platform error that ends the watch
};

// The platform errors the user can act on (permissions, WeChat not running) end the watch
// with their text; others propagate.
WatchPass run_watch_pass(const BridgeConfig& config, const EventStore& store, Watcher& watcher) {
  WatchPass pass;
  try {
    pass.inserted = _poll_and_store_events(config, store, watcher);
    pass.voice_updated = sync_voice_for_store(config, store, 72, 120);
  } catch (const AccessibilityError& error) {
    pass.error = error.what();
  } catch (const ScreenCaptureError& error) {
    pass.error = error.what();
  } catch (const OCRError& error) {
    pass.error = error.what();
  }
  return pass;
}

}  // namespace

std::optional<AllowlistEntry> resolve_allowed_entry(const BridgeConfig& config,
                                                    std::string_view session_name,
                                                    std::optional<std::string_view> session_kind) {
  for (const AllowlistEntry& entry : config.allowlist) {
    if (session_kind && entry.kind != *session_kind) continue;
    if (entry.matches(session_name)) return entry;
  }
  return std::nullopt;
}

bool _looks_like_at_me(const MessageEvent& event) {
  const std::string folded = text::case_fold(event.sender_name + " " + event.content);
  return folded.find('@') != std::string::npos || folded.find("艾特") != std::string::npos;
}

bool _matches_notification_keyword(const BridgeConfig& config, const MessageEvent& event) {
  const std::vector<std::string> keywords = trimmed_keywords(config.notification_keywords);
  if (keywords.empty()) return false;
  std::vector<const std::string*> texts;
  for (const std::string* field : {&event.session_name, &event.sender_name, &event.content})
    if (!field->empty()) texts.push_back(field);
  if (!occurs_in_any(keywords, texts)) return false;
  return !occurs_in_any(trimmed_keywords(config.notification_exclude_keywords), texts);
}

bool _is_allowed(const BridgeConfig& config, const MessageEvent& event) {
  const bool from_notifications = event.source == kNotificationSource;
  const std::optional<AllowlistEntry> entry =
      resolve_allowed_entry(config, event.session_name, event.session_kind);
  if (!entry) return from_notifications && _matches_notification_keyword(config, event);
  // The user's own replies are kept only by the send trigger; a mention in them is the user
  // addressing someone else, not a message for the user.
  if (event.source == kOutgoingSource) return entry->allows_send();
  if (entry->allows_receive()) return true;
  if (entry->allows_at_me() && _looks_like_at_me(event)) return true;
  return from_notifications && _matches_notification_keyword(config, event);
}

std::vector<MessageEvent> filter_allowed_events(const BridgeConfig& config,
                                                const std::vector<MessageEvent>& events) {
  std::vector<MessageEvent> kept;
  for (const MessageEvent& event : events)
    if (_is_allowed(config, event)) kept.push_back(event);
  return kept;
}

int _poll_and_store_events(const BridgeConfig& config, const EventStore& store, Watcher& watcher) {
  std::vector<MessageEvent> kept = filter_allowed_events(config, watcher.poll());
  kept = enrich_events_with_voice(config, std::move(kept));
  return store.insert_events(kept);
}

int _watch_loop(const BridgeConfig& config, const EventStore& store, Watcher& watcher,
                WatchMode mode, std::ostream& out) {
  // Installed before the first pass, so a stop never cuts a pass (and its store write) short.
  const StopSignal stop;
  if (mode == WatchMode::once) {
    const WatchPass pass = run_watch_pass(config, store, watcher);
    if (pass.error) {
      out << *pass.error << "\n";
      return 1;
    }
    out << "Inserted " << pass.inserted << " events.\n";
    if (pass.voice_updated > 0) out << "Updated " << pass.voice_updated << " voice events.\n";
    return 0;
  }
  out << "Watching with source=" << config.source << " every " << config.poll_seconds
      << "s. Press Ctrl+C to stop." << std::endl;
  // A negative pause means none; one beyond a year would only overflow the clock arithmetic.
  const std::chrono::seconds pause(std::clamp<std::int64_t>(config.poll_seconds, 0, 31'622'400));
  while (true) {
    const WatchPass pass = run_watch_pass(config, store, watcher);
    if (pass.error) {
      out << *pass.error << "\n";
      return 1;
    }
    if (pass.inserted != 0) out << "Inserted " << pass.inserted << " events.\n";
    if (pass.voice_updated != 0) out << "Updated " << pass.voice_updated << " voice events.\n";
    // A service manager's log should show each pass when it happens, not at exit.
    out.flush();
    if (stop.wait_for(pause)) {
      out << "\nStopped.\n";
      return 0;
    }
  }
}

}  // namespace kestrune
