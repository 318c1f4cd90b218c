#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "json_io.hpp"

namespace kestrune {

// The last sidebar preview seen per chat, in the order the chats entered it (loaded, then
// seeded, then new). Kept by the notification watcher in "sidebar_preview_state.json".
class SidebarPreviewState {
 public:
  static constexpr const char* FILE_NAME = "sidebar_preview_state.json";

  // The state a file holds: every pair whose key and value are both texts. A missing file, or
  // one that is not a JSON object, gives an empty state.
  static SidebarPreviewState load(const std::filesystem::path& file);

  bool empty() const { return previews_.empty(); }
  std::optional<std::string> find(const std::string& chat) const;
  // A chat seen before keeps its place.
  void set(const std::string& chat, const std::string& preview);
  // Every chat of the map not held yet, in the map's order.
  void seed(const std::map<std::string, std::string>& previews);
  // Every chat of other, replacing what this state held for it; no chat is removed.
  void merge(const SidebarPreviewState& other);

  // The whole state, atomically: UTF-8, non-ASCII as it is, two-space indent, no final line
  // feed. Throws FileError.
  void save(const std::filesystem::path& file) const;

 private:
  Json previews_ = Json::object();
};

}  // namespace kestrune
