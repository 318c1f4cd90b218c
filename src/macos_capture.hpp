#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"

// WeChat's window on screen: where it is, the chat sidebar inside it, and screenshots of any
// rectangle, through osascript and /usr/sbin/screencapture.
namespace kestrune {

// WeChat's window could not be located or captured; says why.
class ScreenCaptureError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// A screen rectangle in points of the global display space: origin at the top-left corner of
// the main display, y growing downwards (where System Events places windows).
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  // "x,y,width,height", the form screencapture -R takes.
  std::string as_screencapture_arg() const;

  bool operator==(const Rect&) const = default;
};

// The front window of the application. Throws ScreenCaptureError with the script's
// "ERROR:<number>:<message>" answer, or "Unexpected window rect output: ..." for an answer
// that is not four numbers.
Rect get_front_window_rect(std::string_view app_name = "WeChat");

// The chat sidebar of a window: its left 38 % (260 to 360 points wide) below the title area.
// Not clipped to the window or the screen.
Rect build_sidebar_rect(const Rect& window);

// Captures rect into a PNG at output_path ("~" expanded, made absolute, parents created)
// and returns that absolute path. Throws ScreenCaptureError with the tool's message.
std::filesystem::path capture_rect(const Rect& rect, std::string_view output_path);

// Whether a tiny capture works (Screen Recording granted), with a detail text. Never throws.
std::pair<bool, std::string> check_screen_recording_permission();

}  // namespace kestrune
