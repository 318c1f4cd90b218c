#pragma once

#include <functional>
#include <stdexcept>
#include <string>

// A native application window that shows one web page: the desktop launcher's face. Linux
// builds use WebKitGTK when it was found at build time, macOS builds WKWebView; other builds
// have no window facility.
namespace kestrune {

struct NativeWindowOptions {
  std::string title;
  std::string url;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  // Asked a few times a second while the window is open; true closes it without asking.
  std::function<bool()> should_close;
};

// The texts of the question the window asks before it closes.
inline constexpr const char* CLOSE_QUESTION = "确定要退出 Kestrune 吗？";
inline constexpr const char* CLOSE_DETAIL = "关闭窗口后，消息监听和手机端服务都会停止。";
inline constexpr const char* CLOSE_CONFIRM = "退出";
inline constexpr const char* CLOSE_CANCEL = "取消";

// No window can be shown: this build has no facility, or the session has no display.
class NativeWindowUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shows the window, with text in the page selectable, and runs the platform's event loop on
// the calling thread (the process's main thread) until the window closes: after the user has
// confirmed closing it, or when should_close said so. Throws NativeWindowUnavailable before
// anything is shown when no window can be made.
void show_native_window(const NativeWindowOptions& options);

}  // namespace kestrune
