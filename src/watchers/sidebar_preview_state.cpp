#include "watchers/sidebar_preview_state.hpp"

#include "files.hpp"

namespace fs = std::filesystem;

namespace kestrune {

SidebarPreviewState SidebarPreviewState::load(const fs::path& file) {
  SidebarPreviewState state;
  std::string content;
  try {
    content = read_file(file);
  } catch (const FileError&) {
    // Missing or unreadable: the watcher seeds the state from the store instead, so at worst
    // one scan only remembers what it sees.
    return state;
  }
  const Json loaded = Json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!loaded.is_object()) return state;
  for (const auto& [chat, preview] : loaded.items())
    if (preview.is_string()) state.previews_[chat] = preview;
  return state;
}

std::optional<std::string> SidebarPreviewState::find(const std::string& chat) const {
  const auto it = previews_.find(chat);
  if (it == previews_.end()) return std::nullopt;
  return it->get<std::string>();
}

void SidebarPreviewState::set(const std::string& chat, const std::string& preview) {
  previews_[chat] = preview;
}

void SidebarPreviewState::seed(const std::map<std::string, std::string>& previews) {
  for (const auto& [chat, preview] : previews)
    if (!previews_.contains(chat)) previews_[chat] = preview;
}

void SidebarPreviewState::merge(const SidebarPreviewState& other) {
  for (const auto& [chat, preview] : other.previews_.items()) previews_[chat] = preview;
}

void SidebarPreviewState::save(const fs::path& file) const {
  write_file_atomically(file, to_pretty_json(previews_));
}

}  // namespace kestrune
