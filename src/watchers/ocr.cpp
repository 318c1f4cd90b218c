#include "watchers/ocr.hpp"

#include <utility>

#include "macos_capture.hpp"
#include "sidebar_ocr.hpp"
#include "watchers/preview_events.hpp"

namespace kestrune {
namespace {

constexpr const char* kSource = "ocr-sidebar";
constexpr const char* kStateFile = "ocr_preview_first_seen.json";

}  // namespace

OCRWatcher::OCRWatcher(BridgeConfig config, std::function<LocalDateTime()> clock)
    : Watcher(std::move(config)), clock_(std::move(clock)) {}

std::vector<MessageEvent> OCRWatcher::poll() {
  const auto [ready, detail] = check_screen_recording_permission();
  if (!ready)
    throw ScreenCaptureError(detail +
                             "\nOpen System Settings > Privacy & Security > Screen Recording, and "
                             "allow your terminal or Codex.");
  const SidebarState state = capture_sidebar_state(config());
  const LocalDateTime now = clock_();
  std::vector<FoundPreview> found;
  for (SidebarSessionPreview& row : extract_sidebar_previews(config(), state.lines))
    found.push_back({std::move(row.entry), std::move(row.preview)});
  return PreviewFirstSeen(first_seen_state_path(config(), kStateFile))
      .stamp(preview_events(found, kSource, now));
}

}  // namespace kestrune
