// The desktop window end to end: `kestrune desktop` on a virtual X display (Xvfb, started
// here), found, measured, photographed and closed the way a window manager and a user would.
#include "native_window.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gcc_workarounds.hpp"
#include "support/background_process.hpp"
#include "support/test_support.hpp"

#if defined(KESTRUNE_TEST_HAVE_X11)
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#endif

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrune {
namespace {

using testing::BackgroundKestrune;
using testing::BackgroundProcess;
using testing::TempDir;

#if defined(KESTRUNE_TEST_HAVE_X11)

constexpr const char* kTitle = "Kestrune 微信工作助理";

// Polls until check holds; false after timeout.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

std::optional<fs::path> find_on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(rest.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    rest = colon == std::string::npos ? "" : rest.substr(colon + 1);
  }
  return std::nullopt;
}

// Xvfb on a display number it picks itself (-displayfd), for the life of the object.
class VirtualDisplay {
 public:
  explicit VirtualDisplay(const fs::path& xvfb)
      : server_({"/bin/sh", "-c",
                 "exec \"$0\" -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp "
                 "3>\"$1\"",
                 xvfb.string(), (scratch_ / "display").string()},
                {.timeout = 10min}) {
    if (!eventually(
            [&] {
              return fs::exists(scratch_ / "display") &&
                     testing::read_text(scratch_ / "display").find('\n') != std::string::npos;
            },
            30s))
      throw std::runtime_error("Xvfb did not start");
    KESTRUNE_GCC_BUG_105329_BEGIN
    name = ":" + testing::read_text(scratch_ / "display")
                     .substr(0, testing::read_text(scratch_ / "display").find('\n'));
    KESTRUNE_GCC_BUG_105329_END
  }

  ~VirtualDisplay() {
    // Asked politely, Xvfb removes its lock file and socket.
    server_.send(SIGTERM);
    server_.wait();
  }
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;

  std::string name;

 private:
  TempDir scratch_;
  BackgroundProcess server_;
};

// The names of a process's threads (Linux); empty elsewhere.
std::set<std::string> thread_names(pid_t pid) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// A client connection to the display: what a window manager and a user's keyboard do.
class XClient {
 public:
  explicit XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) throw std::runtime_error("cannot open " + display);
  }
  ~XClient() { XCloseDisplay(display_); }
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  // Top-level windows that are shown and carry the title (UTF-8 _NET_WM_NAME).
  std::vector<Window> shown_windows(const std::string& title) const {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> found;
    if (!XQueryTree(display_, DefaultRootWindow(display_), &root, &parent, &children, &count))
      return found;
    for (unsigned i = 0; i < count; ++i) {
      XWindowAttributes attributes{};
      if (XGetWindowAttributes(display_, children[i], &attributes) &&
          attributes.map_state == IsViewable && name_of(children[i]) == title)
        found.push_back(children[i]);
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  std::pair<int, int> size(Window window) const {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, window, &attributes);
    return {attributes.width, attributes.height};
  }

  std::optional<std::pair<int, int>> minimum_size(Window window) const {
    XSizeHints hints{};
    long supplied = 0;
    if (!XGetWMNormalHints(display_, window, &hints, &supplied) || !(hints.flags & PMinSize))
      return std::nullopt;
    return std::pair{hints.min_width, hints.min_height};
  }

  // How many different colours the window's pixels have: 1 for a blank window.
  std::size_t colours(Window window) const {
    const auto [width, height] = size(window);
    XImage* image = XGetImage(display_, window, 0, 0, width, height, AllPlanes, ZPixmap);
    if (image == nullptr) return 0;
    std::set<unsigned long> seen;
    for (int y = 0; y < height; y += 2)
      for (int x = 0; x < width; x += 2) seen.insert(XGetPixel(image, x, y));
    XDestroyImage(image);
    return seen.size();
  }

  // What a window manager sends when the user clicks the close button.
  void request_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XSync(display_, False);
  }

  // A key pressed on the real (virtual) keyboard, with the focus on window.
  void press(Window window, KeySym key) const {
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    const KeyCode code = XKeysymToKeycode(display_, key);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XSync(display_, False);
  }

 private:
  std::string name_of(Window window) const {
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string name;
    if (XGetWindowProperty(display_, window, XInternAtom(display_, "_NET_WM_NAME", False), 0, 1024,
                           False, XInternAtom(display_, "UTF8_STRING", False), &type, &format,
                           &items, &after, &data) == Success &&
        data != nullptr) {
      name.assign(reinterpret_cast<const char*>(data), items);
      XFree(data);
    }
    return name;
  }

  Display* display_;
};

// The dialog is the other shown window with the launcher's title.
std::optional<Window> question_beside(const XClient& x, Window main) {
  for (const Window window : x.shown_windows(kTitle))
    if (window != main) return window;
  return std::nullopt;
}

TEST(NativeWindow, ShowsTheInterfaceAndClosesAfterTheUserConfirms) {
  const std::string facility = KESTRUNE_NATIVE_WINDOW;
  if (facility != "webkitgtk") GTEST_SKIP() << "this build has no WebKitGTK window";
  const auto xvfb = find_on_path("Xvfb");
  if (!xvfb) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";

  VirtualDisplay display(*xvfb);
  TempDir home;
  testing::write_text(home / "bridge.config.json",
                      R"({"watch": {"source": "mock", "poll_seconds": 60}})");
  // Port 0: the server takes a free port, and the window is pointed at the port given, so
  // the interface must come from a server this test controls: the program's own, on a port
  // picked by the system moments before.
  BackgroundKestrune desktop(
      {"--config", (home / "bridge.config.json").string(), "desktop", "--host", "127.0.0.1",
       "--port", std::to_string(testing::free_loopback_port())},
      home.path(), home.path(),
      {"DISPLAY=" + display.name, "ASAN_OPTIONS=detect_leaks=0", "NO_AT_BRIDGE=1"});
  const XClient x(display.name);

  Window main = 0;
  ASSERT_TRUE(eventually([&] {
    const auto windows = x.shown_windows(kTitle);
    if (windows.empty()) return false;
    main = windows.front();
    return true;
  })) << "no window titled "
      << kTitle;
  EXPECT_EQ(x.size(main), std::pair(1220, 860));
  if (fs::exists("/proc/self/task")) {
    const std::set<std::string> names = thread_names(desktop.pid());
    EXPECT_TRUE(names.contains("ombrisk-watch") && names.contains("ombrisk-ui"));
  }
  EXPECT_EQ(x.minimum_size(main), std::optional(std::pair(980, 720)));
  // The interface has drawn itself: text and colours, not one blank colour.
  std::size_t colours = 0;
  EXPECT_TRUE(eventually([&] { return (colours = x.colours(main)) >= 32; }))
      << "the window stayed blank: " << colours << " colours";

  // The user asks to close and changes their mind: the window stays.
  x.request_close(main);
  std::optional<Window> question;
  ASSERT_TRUE(eventually([&] { return (question = question_beside(x, main)).has_value(); }))
      << "closing did not ask first";
  x.press(*question, XK_Escape);
  ASSERT_TRUE(eventually([&] { return !question_beside(x, main); }));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(desktop.running());
  EXPECT_EQ(x.shown_windows(kTitle), std::vector<Window>{main});

  // Asked again and confirmed: the process ends with status 0.
  x.request_close(main);
  ASSERT_TRUE(eventually([&] { return (question = question_beside(x, main)).has_value(); }));
  x.press(*question, XK_Return);
  const ToolRun run = desktop.wait();
  EXPECT_EQ(run.outcome, ToolRun::Outcome::exited) << run.stderr_text;
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  EXPECT_NE(run.stderr_text.find("watch-loop source=mock poll=60s"), std::string::npos)
      << run.stderr_text;
}

#else

TEST(NativeWindow, ShowsTheInterfaceAndClosesAfterTheUserConfirms) {
  GTEST_SKIP() << "the tests were built without X11 and XTest (libx11-dev, libxtst-dev)";
}

#endif

}  // namespace
}  // namespace kestrune
