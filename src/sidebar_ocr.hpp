#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "macos_capture.hpp"
#include "models.hpp"
#include "ocr.hpp"

// Reading WeChat's chat sidebar from a screenshot: which allowlisted chats it shows and the
// one-line preview beside each.
namespace kestrune {

// Where each capture of the sidebar is written, relative to the working folder.
inline constexpr const char* SIDEBAR_SCREENSHOT_PATH = "./runtime/wechat_sidebar_live.png";

// One allowlisted chat found in the sidebar.
struct SidebarSessionPreview {
  AllowlistEntry entry;
  OCRLine line;         // the line holding the chat's name; its top and height place the row
  std::string preview;  // never empty

  bool operator==(const SidebarSessionPreview&) const = default;
};

// One capture of the sidebar.
struct SidebarState {
  Rect window_rect;
  Rect sidebar_rect;
  std::filesystem::path screenshot_path;  // absolute
  std::vector<OCRLine> lines;             // ordered as recognize_text_lines returns them
};

// Captures the sidebar of the configured application's front window and recognises it.
// WeChat is not brought to the front. Throws ScreenCaptureError or OCRError.
SidebarState capture_sidebar_state(const BridgeConfig& config);

// The allowlisted chats among the lines, each with its preview, top of the sidebar first.
// A chat and preview text seen twice are reported once.
std::vector<SidebarSessionPreview> extract_sidebar_previews(const BridgeConfig& config,
                                                            const std::vector<OCRLine>& lines);

// Whether a sidebar text is a time label (or empty) rather than a message. Deliberately broad:
// any ASCII colon, slash or hyphen counts, so such texts never become previews.
bool looks_like_timestamp(std::string_view text);

// The entry a line names: the direct match of the allowlist lookup, else the first entry
// (disabled ones included) one of whose normalised names occurs in the normalised line.
std::optional<AllowlistEntry> _match_line_entry(const BridgeConfig& config, std::string_view text);
// The line's text without the entry's name: the first exact occurrence of the first name found
// removed; "" when only the normalised forms match; otherwise the text unchanged.
std::string _remove_name_prefix(const AllowlistEntry& entry, std::string_view text);
// The preview of the row whose name is on lines[index]: the rest of that line, or the first
// usable line at most 0.08 of the image height below it. Empty when there is none.
std::string _extract_preview_text(const BridgeConfig& config, const AllowlistEntry& entry,
                                  const std::vector<OCRLine>& lines, std::size_t index);

}  // namespace kestrune
