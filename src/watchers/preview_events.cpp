#include "watchers/preview_events.hpp"

#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "files.hpp"
#include "json_io.hpp"
#include "local_time.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// A missing or damaged file counts as empty: the worst that follows is one more copy of the
// previews on screen now, while refusing to watch would lose every message from here on.
Json load_state(const fs::path& file) {
  std::error_code ec;
  if (!fs::exists(file, ec)) return Json::object();
  std::string content;
  try {
    content = read_file(file);
  } catch (const FileError&) {
    return Json::object();
  }
  Json state = Json::parse(content, nullptr, /*allow_exceptions=*/false);
  return state.is_object() ? state : Json::object();
}

std::optional<LocalDateTime> remembered(const Json& state, const std::string& chat,
                                        const std::string& preview) {
  if (!state.contains(chat) || !state[chat].is_object()) return std::nullopt;
  const Json& previews = state[chat];
  if (!previews.contains(preview) || !previews[preview].is_string()) return std::nullopt;
  return parse_iso(previews[preview].get<std::string>());
}

}  // namespace

PreviewFirstSeen::PreviewFirstSeen(fs::path state_file) : state_file_(std::move(state_file)) {}

std::vector<MessageEvent> PreviewFirstSeen::stamp(std::vector<MessageEvent> events) const {
  if (events.empty()) return events;
  const Json before = load_state(state_file_);
  Json seen_now = Json::object();
  for (MessageEvent& event : events) {
    if (const std::optional<LocalDateTime> first =
            remembered(before, event.session_name, event.content))
      event.sent_at = *first;
    if (!seen_now.contains(event.session_name)) seen_now[event.session_name] = Json::object();
    seen_now[event.session_name][event.content] = to_iso(event.sent_at);
  }
  Json after = before;
  for (const auto& [chat, previews] : seen_now.items()) after[chat] = previews;
  if (after != before) write_file_atomically(state_file_, to_pretty_json(after));
  return events;
}

std::vector<MessageEvent> preview_events(const std::vector<FoundPreview>& found,
                                         std::string_view source, const LocalDateTime& now) {
  std::vector<MessageEvent> events;
  std::set<std::pair<std::string, std::string>> made;
  for (const FoundPreview& row : found) {
    if (!made.emplace(row.entry.name, row.preview).second) continue;
    events.push_back(MessageEvent{.session_name = row.entry.name,
                                  .session_kind = row.entry.kind,
                                  .sender_name = row.entry.name,
                                  .sent_at = now,
                                  .content = row.preview,
                                  .source = std::string(source),
                                  .external_id = row.entry.name + "|" + row.preview});
  }
  return events;
}

fs::path first_seen_state_path(const BridgeConfig& config, const char* file_name) {
  return absolute_user_path(config.db_path).parent_path() / file_name;
}

}  // namespace kestrune
