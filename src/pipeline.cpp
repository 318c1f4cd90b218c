#include "pipeline.hpp"

#include <algorithm>
#include <string>

#include "text.hpp"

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

}  // namespace kestrune
