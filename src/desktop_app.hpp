#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <thread>
#include <vector>

#include "desktop_log.hpp"
#include "native_window.hpp"
#include "stop_token.hpp"
#include "watch_service.hpp"

// The desktop launcher: one process that runs the watch loop and the companion server on background
// threads and shows the companion's web interface in a native window, or in the default browser
// when no window can be made.
namespace kestrune {

inline constexpr const char* DESKTOP_WINDOW_TITLE = "Kestrune 微信工作助理";
inline constexpr int DESKTOP_WINDOW_WIDTH = 1220;
inline constexpr int DESKTOP_WINDOW_HEIGHT = 860;
inline constexpr int DESKTOP_WINDOW_MIN_WIDTH = 980;
inline constexpr int DESKTOP_WINDOW_MIN_HEIGHT = 720;
// Appended to the display URL to ask whether a companion server answers.
inline constexpr const char* DESKTOP_PROBE_PATH = "/api/auth/status";
inline constexpr std::chrono::milliseconds EXISTING_SERVER_PROBE_TIMEOUT{1000};
inline constexpr std::chrono::milliseconds SERVER_WAIT_TIMEOUT{10000};
inline constexpr std::chrono::milliseconds SERVER_WAIT_ATTEMPT_TIMEOUT{1500};
inline constexpr std::chrono::milliseconds SERVER_WAIT_RETRY_PAUSE{200};
inline constexpr std::chrono::milliseconds DESKTOP_IDLE_STEP{1000};
// The watch loop sleeps poll_seconds but at least this long between passes ...
inline constexpr std::chrono::seconds DESKTOP_WATCH_MIN_PAUSE{1};
// ... and this long while no configuration has loaded in any pass.
inline constexpr std::chrono::seconds DESKTOP_WATCH_PAUSE_WITHOUT_CONFIG{3};
inline constexpr const char* WATCH_THREAD_NAME = "ombrisk-watch";
inline constexpr const char* SERVER_THREAD_NAME = "ombrisk-ui";

// What the launcher reaches outside itself, replaceable so tests need no display, no slow clock and
// no network peer.
struct DesktopSeams {
  // Shows the window until it closes; throws NativeWindowUnavailable.
  std::function<void(const NativeWindowOptions&)> show_window = show_native_window;
  // Whether a GET of url answers with status 200 within timeout. Empty: the HTTP client.
  std::function<bool(const std::string& url, std::chrono::milliseconds timeout)> probe;
  // The clock and the pause of the server wait. Empty: the steady clock and a real sleep.
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
  // Builds the watch loop's watcher. Empty: the watcher registry.
  WatcherFactory make_watcher;
  // Where each log line is also written; nullptr for nowhere. Standard error by default.
  std::ostream* log_echo;
};

// The desktop start program's command line for the command-line entry: the per-user desktop
// document, given explicitly, and the desktop command.
std::vector<std::string> desktop_entry_arguments();

// The standard error stream as the log's echo, everything else as the product runs it.
DesktopSeams default_desktop_seams();

class DesktopCoordinator {
 public:
  DesktopCoordinator(std::string config_path, std::string host = "0.0.0.0",
                     std::int64_t port = 8765, bool open_browser = true,
                     bool use_native_window = true, DesktopSeams seams = default_desktop_seams());
  // Stops the background threads: the server at once, the watch loop after its current pass.
  ~DesktopCoordinator();
  DesktopCoordinator(const DesktopCoordinator&) = delete;
  DesktopCoordinator& operator=(const DesktopCoordinator&) = delete;

  // Starts everything: configuration and store, the watch thread, the server thread unless another
  // server answers already, then the window. Returns once the window has closed; without a window
  // it idles until stop is requested (the command line's SIGINT or SIGTERM), which also closes an
  // open window. A configuration or store error, or a port outside 1-65535, is thrown before any
  // thread starts. Runs once.
  void run(const StopToken& stop);

  // The kept diagnostic lines, oldest first.
  std::vector<std::string> logs() const { return logs_.lines(); }

  // The watch thread's body: reloads the configuration every pass, builds a new watcher when the
  // source changes, logs what happens and swallows every error. Returns only on stop.
  void _watch_loop(const StopToken& stop);
  // Opens the display URL in the default browser; a failure is written to the log's echo.
  void _open_browser();
  // Probes the server until it answers or the time is up; never fails.
  void _wait_for_server(std::chrono::milliseconds timeout = SERVER_WAIT_TIMEOUT);
  bool _has_existing_server() const;
  // "http://127.0.0.1:{port}": the window always talks to the server over loopback.
  std::string _display_url() const;
  // Shows the window until it closes and returns true, or logs why none can be shown and returns
  // false at once.
  bool _open_native_window(const StopToken& stop);

  const std::string config_path;
  const std::string host;
  const std::int64_t port;
  const bool open_browser;
  const bool use_native_window;

 private:
  void serve_in_background();
  void stop_background();
  bool probe(std::chrono::milliseconds timeout) const;

  DesktopSeams seams_;
  DesktopLog logs_;
  StopFlag background_stop_;
  std::thread watch_thread_;
  std::thread server_thread_;
};

}  // namespace kestrune
