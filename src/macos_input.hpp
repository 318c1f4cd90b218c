#pragma once

#include <string_view>

#include "errors.hpp"

// Bringing an application to the front, and clicks and scroll-wheel movement at screen points
// (the global display space of Rect), through osascript and the bin/ helper scripts.
namespace kestrune {

// The front-bringing, click or scroll tool failed; says why.
class InputAutomationError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

void activate_application(std::string_view app_name);
// One primary-button click at the point.
void click_point(int x, int y);
// Scroll-wheel movement of delta units at the point: positive towards the top of the view
// under it (earlier messages), negative towards its bottom.
void scroll_point(int x, int y, int delta);

}  // namespace kestrune
