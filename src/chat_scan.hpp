#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "local_time.hpp"
#include "macos_capture.hpp"
#include "models.hpp"
#include "ocr.hpp"
#include "sidebar_ocr.hpp"

// Reading whole chat bodies: opening allowlisted chats from WeChat's sidebar, capturing their
// message area page by page while scrolling up, and writing what was read as snapshot files.
namespace kestrune {

// Where snapshot files go, relative to the working folder.
inline constexpr const char* CHAT_SNAPSHOT_DIR = "./runtime/chat_snapshots";
// The source that stored snapshot rows carry.
inline constexpr const char* CHAT_SNAPSHOT_SOURCE = "ocr-chat-body";

// Body lines kept in one snapshot, after duplicates are dropped.
inline constexpr std::size_t SNAPSHOT_BODY_LINES = 120;
// Lines of a page that make its signature; a signature seen before means the body stopped
// moving.
inline constexpr std::size_t PAGE_SIGNATURE_LINES = 12;

// Scroll steps: positive moves a chat body towards earlier messages, negative moves the
// sidebar towards older chats.
inline constexpr int CHAT_BODY_SCROLL_STEP = 10;
inline constexpr int SIDEBAR_SCROLL_STEP = -10;

// One scanned chat.
struct ChatSnapshot {
  std::string session_name;   // the allowlist entry's name
  std::string session_kind;   // "contact" or "group"
  LocalDateTime captured_at;  // when the chat's scan finished
  std::string body;
  std::filesystem::path image_path;  // absolute: the last page image captured
  std::filesystem::path text_path;   // absolute: the file holding body

  bool operator==(const ChatSnapshot&) const = default;
};

// What reading one opened chat gave.
struct ChatBodyPages {
  std::string body;                  // rendered with its header
  std::filesystem::path image_path;  // absolute: the last page image captured
};

// Sleeps on the calling thread.
void sleep_pause(std::chrono::milliseconds pause);

// How a scan waits for WeChat to settle after each action, and what time it is. Tests pass
// their own to run without sleeping and to see the waits.
struct ScanTiming {
  std::function<void(std::chrono::milliseconds)> wait = sleep_pause;
  std::function<LocalDateTime()> now = now_local;
};

// A screen point in the space of Rect.
struct Point {
  int x = 0;
  int y = 0;

  bool operator==(const Point&) const = default;
};

// Scans the allowlisted chats visible in the sidebar now, top to bottom: only those whose
// entry name matches target_name (normalised) when one is given, at most limit of them, each
// read over body_pages pages. Throws ScreenCaptureError (also when Screen Recording is not
// granted), OCRError or InputAutomationError; snapshot files of chats finished before a
// failure stay on disk.
std::vector<ChatSnapshot> scan_visible_allowlisted_chats(
    const BridgeConfig& config, const std::optional<std::string>& target_name = std::nullopt,
    int limit = 10, int body_pages = 4, const ScanTiming& timing = {});

// Like scan_visible_allowlisted_chats, then scrolls the sidebar down for older chats: up to
// sidebar_pages sidebar pages, at most per_page_limit chats from each, none scanned twice
// across pages. Stops early when the sidebar no longer moves.
std::vector<ChatSnapshot> scan_recent_allowlisted_chats(const BridgeConfig& config,
                                                        int sidebar_pages = 5,
                                                        int per_page_limit = 8, int body_pages = 4,
                                                        const ScanTiming& timing = {});

// Brings WeChat to the front and clicks the row's name line. Throws InputAutomationError.
void click_sidebar_preview(const BridgeConfig& config, const Rect& sidebar,
                           const SidebarSessionPreview& preview);
// Scroll-wheel movement at the sidebar's scroll point. Throws InputAutomationError.
void scroll_sidebar(const Rect& sidebar, int delta);
// The message area of the chat open in the window: right of the sidebar, below the title,
// above the input box.
Rect build_content_rect(const Rect& window, const Rect& sidebar);

// Reads the opened chat: captures the content rectangle, scrolls up one step and captures
// again, for max(1, pages) pages or until a page repeats. The page images take their final
// names only once every page was read, so a failure leaves the chat's earlier files as they
// were. Throws ScreenCaptureError, OCRError or InputAutomationError.
ChatBodyPages scan_chat_body_pages(const SidebarSessionPreview& preview, const Rect& content,
                                   int pages = 4, const ScanTiming& timing = {});

// The module's inner steps, named apart from the voice module's own file-name slug.
namespace chat_scan {

// Where a sidebar row is clicked: a fixed distance into the sidebar, at the middle of the
// row's name line.
Point _sidebar_click_point(const Rect& sidebar, const OCRLine& name_line);
Point _sidebar_scroll_point(const Rect& sidebar);
Point _content_scroll_point(const Rect& content);

// The file-name stem of a chat: runs of anything but ASCII letters and digits, CJK
// ideographs, "_" and "-" become one "_"; "_" trimmed from both ends; "session" when nothing
// is left. Never holds a path separator or a dot.
std::string _safe_slug(std::string_view name);
// The image file of page index (0 is the page visible on opening): slug.png, slug_p2.png, ...
std::string _page_image_name(std::string_view slug, int index);
// Whether a body line is window furniture rather than a message: empty, one of WeChat's
// toolbar labels, at most one character, or ASCII digits only.
bool _looks_like_toolbar_label(std::string_view text);
// The snapshot text: three header lines, an empty line and the first SNAPSHOT_BODY_LINES
// distinct lines, ending in one line feed.
std::string _render_chat_body(const SidebarSessionPreview& preview,
                              const std::vector<std::string>& lines);

}  // namespace chat_scan
}  // namespace kestrune
