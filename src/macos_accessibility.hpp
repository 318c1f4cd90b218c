#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"

// WeChat's window read through the macOS accessibility interface (System Events, through
// osascript): the permission probe and a dump of every element of the front window.
namespace kestrune {

// WeChat's window could not be read through the accessibility interface; says why.
class AccessibilityError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// One element of the dump. Position and size are in screen points of the global display space;
// absent when System Events gave none.
struct UIElement {
  std::string role;
  std::string name;
  std::string value;
  std::string description;
  std::optional<int> x;
  std::optional<int> y;
  std::optional<int> width;
  std::optional<int> height;

  // The name when not empty, else the value when not empty, else the description.
  const std::string& text() const;

  bool operator==(const UIElement&) const = default;
};

// Whether System Events allows UI scripting, with a detail text. Never throws.
std::pair<bool, std::string> check_accessibility_permission();

// Every element with some text in the application's front window, in System Events' order.
// Throws AccessibilityError with the script's "ERROR:..." answer (for example
// "ERROR:PROCESS_NOT_FOUND" or "ERROR:NO_WINDOWS").
std::vector<UIElement> dump_wechat_ui_elements(std::string_view app_name = "WeChat");

// The elements of a dump answer: one line per element, six TAB-separated fields (role, name,
// value, description, "x,y", "width,height"). Other lines are skipped.
std::vector<UIElement> _parse_ui_dump(std::string_view answer);
// "12.7, 40" -> (12, 40); empty, comma-less or non-numeric -> both absent.
std::pair<std::optional<int>, std::optional<int>> _parse_pair(std::string_view field);

}  // namespace kestrune
