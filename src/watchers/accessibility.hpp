#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "local_time.hpp"
#include "macos_accessibility.hpp"
#include "watchers/base.hpp"

namespace kestrune {

// Source "accessibility": finds allowlisted chat names among the texts near the left edge of
// the screen and reports the nearest other text beside each as that chat's preview. A preview
// that stays on screen keeps the time it was first seen.
class AccessibilityWatcher : public Watcher {
 public:
  // Only elements at most this far from the main display's left edge are sidebar elements.
  static constexpr int SIDEBAR_MAX_X = 420;
  // A preview lies at most this many points above or below its chat's name.
  static constexpr int PREVIEW_DELTA_Y = 38;
  static constexpr std::array<std::string_view, 3> NAME_ROLES = {"AXTextField", "AXButton",
                                                                 "AXStaticText"};

  // clock gives the local time of a poll.
  explicit AccessibilityWatcher(BridgeConfig config,
                                std::function<LocalDateTime()> clock = now_local);

  // Throws AccessibilityError (permission not granted, WeChat not running or without a window).
  std::vector<MessageEvent> poll() override;

 private:
  std::function<LocalDateTime()> clock_;
};

// The sidebar elements of a dump: positioned, at most SIDEBAR_MAX_X from the left, of a name
// role and with a non-blank text, sorted by (y, x, text).
std::vector<UIElement> _sidebar_elements(const std::vector<UIElement>& elements);
// The preview beside sidebar[index]: the nearest other sidebar text within PREVIEW_DELTA_Y that
// is neither the same text, a time label nor a counter; ties go to the one further left.
// Empty when there is none.
std::string _find_preview_text(const std::vector<UIElement>& sidebar, std::size_t index);
// This source's time-label test: any of ":", "/", "-" or a time word. Digits alone are not one.
bool _looks_like_timestamp(std::string_view text);
// An unread-count badge: at most three digits.
bool _looks_like_counter(std::string_view text);

}  // namespace kestrune
