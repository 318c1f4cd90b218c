#include "watchers/accessibility.hpp"

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <tuple>
#include <utility>

#include "pipeline.hpp"
#include "text.hpp"
#include "watchers/preview_events.hpp"

namespace kestrune {
namespace {

constexpr const char* kSource = "accessibility-preview";
constexpr const char* kStateFile = "accessibility_preview_first_seen.json";
constexpr std::string_view kTimeMarks[] = {":",    "昨天", "星期", "周", "上午",
                                           "下午", "AM",   "PM",   "/",  "-"};

bool has_name_role(const UIElement& element) {
  return std::ranges::find(AccessibilityWatcher::NAME_ROLES, element.role) !=
         AccessibilityWatcher::NAME_ROLES.end();
}

}  // namespace

AccessibilityWatcher::AccessibilityWatcher(BridgeConfig config,
                                           std::function<LocalDateTime()> clock)
    : Watcher(std::move(config)), clock_(std::move(clock)) {}

bool _looks_like_timestamp(std::string_view value) {
  const std::string trimmed = text::trim(value);
  return std::ranges::any_of(
      kTimeMarks, [&](std::string_view mark) { return trimmed.find(mark) != std::string::npos; });
}

bool _looks_like_counter(std::string_view value) {
  const std::u32string code_points = text::to_utf32(text::trim(value));
  return !code_points.empty() && code_points.size() <= 3 &&
         std::ranges::all_of(code_points, text::is_digit);
}

std::vector<UIElement> _sidebar_elements(const std::vector<UIElement>& elements) {
  std::vector<UIElement> sidebar;
  for (const UIElement& element : elements)
    if (element.x && element.y && *element.x <= AccessibilityWatcher::SIDEBAR_MAX_X &&
        has_name_role(element) && !text::trim(element.text()).empty())
      sidebar.push_back(element);
  std::ranges::sort(sidebar, {},
                    [](const UIElement& e) { return std::tuple(*e.y, *e.x, e.text()); });
  return sidebar;
}

std::string _find_preview_text(const std::vector<UIElement>& sidebar, std::size_t index) {
  const UIElement& name = sidebar[index];
  const std::string name_text = text::trim(name.text());
  std::optional<std::pair<int, int>> best_key;  // (vertical distance, x)
  std::string best;
  for (std::size_t i = 0; i < sidebar.size(); ++i) {
    if (i == index) continue;
    const UIElement& candidate = sidebar[i];
    const int distance = std::abs(*candidate.y - *name.y);
    if (distance > AccessibilityWatcher::PREVIEW_DELTA_Y) continue;
    std::string candidate_text = text::trim(candidate.text());
    if (candidate_text.empty() || candidate_text == name_text ||
        _looks_like_timestamp(candidate_text) || _looks_like_counter(candidate_text))
      continue;
    const std::pair<int, int> key{distance, *candidate.x};
    if (!best_key || key < *best_key) {
      best_key = key;
      best = std::move(candidate_text);
    }
  }
  return best;
}

std::vector<MessageEvent> AccessibilityWatcher::poll() {
  const auto [ready, detail] = check_accessibility_permission();
  if (!ready)
    throw AccessibilityError(detail +
                             "\nOpen System Settings > Privacy & Security > Accessibility, and "
                             "allow your terminal or Codex to control this Mac.");
  const std::vector<UIElement> sidebar =
      _sidebar_elements(dump_wechat_ui_elements(config().app_name));
  const LocalDateTime now = clock_();
  std::vector<FoundPreview> found;
  for (std::size_t i = 0; i < sidebar.size(); ++i) {
    std::optional<AllowlistEntry> entry = resolve_allowed_entry(config(), sidebar[i].text());
    if (!entry) continue;
    std::string preview = _find_preview_text(sidebar, i);
    if (preview.empty()) continue;
    found.push_back({std::move(*entry), std::move(preview)});
  }
  return PreviewFirstSeen(first_seen_state_path(config(), kStateFile))
      .stamp(preview_events(found, kSource, now));
}

}  // namespace kestrune
